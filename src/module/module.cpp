// The exported entry: builds the function table and the three constant
// tables. The lists below are the module's index of Lua-visible names.
#include <iterator>

#include "connection/connection.h"
#include "functions/functions.h"
#include "hooks/hooks.h"
#include "statement/statement.h"
#include "core/interface.h"
#include "core/registry.h"

namespace rook {
namespace {

struct FunctionEntry {
    const char* name;
    lua_CFunction function;
};

struct ConstantEntry {
    const char* name;
    int32_t value;
};

// The index of the module's Lua names, by area, in the order of the manual.
constexpr FunctionEntry kFunctions[] = {
    // Connections: connection/
    {"open", l_open},
    {"close", l_close},
    {"errcode", l_errcode},
    {"errmsg", l_errmsg},
    {"changes", l_changes},
    {"total_changes", l_total_changes},
    {"last_insert_rowid", l_last_insert_rowid},
    {"interrupt", l_interrupt},
    {"complete", l_complete},
    {"libversion", l_libversion},
    // Statement lifecycle: statement/lifecycle.cpp
    {"prepare", l_prepare},
    {"step", l_step},
    {"reset", l_reset},
    {"finalize", l_finalize},
    // Parameter binding: statement/binding.cpp
    {"bind_null", l_bind_null},
    {"bind_text", l_bind_text},
    {"bind_blob", l_bind_blob},
    {"bind_int", l_bind_int},
    {"bind_double", l_bind_double},
    {"bind_number", l_bind_number},
    {"bind", l_bind},
    {"bind_parameter_count", l_bind_parameter_count},
    {"bind_parameter_name", l_bind_parameter_name},
    {"bind_parameter_name_x", l_bind_parameter_name_x},
    // Columns and rows: statement/columns.cpp and the typed reads of statement.h
    {"column_blob", l_column_read<Read::Blob>},
    {"column_text", l_column_read<Read::Text>},
    {"column_int", l_column_read<Read::Int>},
    {"column_double", l_column_read<Read::Double>},
    {"column_number", l_column_read<Read::Number>},
    {"column", l_column_read<Read::Value>},
    {"column_type", l_column_read<Read::Type>},
    {"column_count", l_column_count},
    {"column_decltype", l_column_decltype},
    {"column_name", l_column_name},
    {"data_count", l_data_count},
    {"drow", l_drow},
    {"irow", l_irow},
    {"arow", l_arow},
    // One-shot execution: statement/exec.cpp
    {"exec", l_exec},
    // SQL functions and aggregates: functions/functions.cpp
    {"create_function", l_create_function},
    {"aggregate_count", l_aggregate_count},
    {"aggregate_context", l_aggregate_context},
    // Function results: functions/results.cpp
    {"result_null", l_result_null},
    {"result_error", l_result_error},
    {"result_double", l_result_double},
    {"result_int", l_result_int},
    {"result_number", l_result_number},
    {"result_blob", l_result_blob},
    {"result_text", l_result_text},
    {"result_value", l_result_value},
    {"result", l_sqlite3_result},
    // Argument values: the typed reads of functions/functions.h
    {"value_int", l_value_read<Read::Int>},
    {"value_double", l_value_read<Read::Double>},
    {"value_number", l_value_read<Read::Number>},
    {"value_blob", l_value_read<Read::Blob>},
    {"value_text", l_value_read<Read::Text>},
    {"value", l_value_read<Read::Value>},
    {"value_type", l_value_read<Read::Type>},
    // Collations: functions/collations.cpp
    {"create_collation", l_create_collation},
    // Hooks: hooks/
    {"trace", l_trace},
    {"commit_hook", l_commit_hook},
    {"progress_handler", l_progress_handler},
    {"busy_handler", l_busy_handler},
    {"busy_timeout", l_busy_timeout},
    {"set_authorizer", l_set_authorizer},
    {"collation_needed", l_collation_needed},
    {nullptr, nullptr},
};
static_assert(std::size(kFunctions) == 66 + 1);

constexpr ConstantEntry kResultCodes[] = {
    {"OK", 0},         {"ERROR", 1},     {"INTERNAL", 2},  {"PERM", 3},       {"ABORT", 4},
    {"BUSY", 5},       {"LOCKED", 6},    {"NOMEM", 7},     {"READONLY", 8},   {"INTERRUPT", 9},
    {"IOERR", 10},     {"CORRUPT", 11},  {"NOTFOUND", 12}, {"FULL", 13},      {"CANTOPEN", 14},
    {"PROTOCOL", 15},  {"EMPTY", 16},    {"SCHEMA", 17},   {"TOOBIG", 18},    {"CONSTRAINT", 19},
    {"MISMATCH", 20},  {"MISUSE", 21},   {"NOLFS", 22},    {"AUTH", 23},      {"ROW", 100},
    {"DONE", 101},     {"DENY", 1},      {"IGNORE", 2},    {nullptr, 0},
};
static_assert(std::size(kResultCodes) == 28 + 1);

constexpr ConstantEntry kTypeCodes[] = {
    {"INTEGER", 1}, {"INT", 1}, {"FLOAT", 2}, {"DOUBLE", 2},
    {"TEXT", 3},    {"BLOB", 4}, {"NULL", 5}, {nullptr, 0},
};
static_assert(std::size(kTypeCodes) == 7 + 1);

constexpr ConstantEntry kAuthorizerCodes[] = {
    {"CREATE_INDEX", 1},        {"CREATE_TABLE", 2},       {"CREATE_TRIGGER", 7},
    {"CREATE_VIEW", 8},         {"CREATE_TEMP_INDEX", 3},  {"CREATE_TEMP_TABLE", 4},
    {"CREATE_TEMP_TRIGGER", 5}, {"CREATE_TEMP_VIEW", 6},   {"DROP_INDEX", 10},
    {"DROP_TABLE", 11},         {"DROP_TRIGGER", 16},      {"DROP_VIEW", 17},
    {"DROP_TEMP_INDEX", 12},    {"DROP_TEMP_TABLE", 13},   {"DROP_TEMP_TRIGGER", 14},
    {"DROP_TEMP_VIEW", 15},     {"INSERT", 18},            {"PRAGMA", 19},
    {"READ", 20},               {"SELECT", 21},            {"TRANSACTION", 22},
    {"UPDATE", 23},             {"ATTACH", 24},            {"DETACH", 25},
    {nullptr, 0},
};
static_assert(std::size(kAuthorizerCodes) == 24 + 1);

// Pushes a new table mapping each name of the list to its C function. Every
// function gets the module state (at `state_index`) as upvalue 1.
void register_functions(lua_State* L, const FunctionEntry* list, int state_index) {
    lua_createtable(L, 0, static_cast<int>(std::size(kFunctions)) - 1);
    for (; list->name != nullptr; ++list) {
        lua_pushstring(L, list->name);
        lua_pushvalue(L, state_index);
        lua_pushcclosure(L, list->function, 1);
        lua_rawset(L, -3);
    }
}

// Pushes a new table mapping each name of the list to its value.
void register_constants(lua_State* L, const ConstantEntry* list) {
    lua_createtable(L, 0, 0);
    for (; list->name != nullptr; ++list) {
        lua_pushstring(L, list->name);
        compat::push_int(L, list->value);
        lua_rawset(L, -3);
    }
}

}  // namespace
}  // namespace rook

// Returns the function table, the result codes, the type codes and the
// authorizer action codes. The host's arguments stay below them.
extern "C" __attribute__((visibility("default"))) int luaopen_rooksqlite3(lua_State* L) {
    using namespace rook;
    push_module_state(L);
    const int state_index = lua_gettop(L);
    publish_interface(L);
    register_functions(L, kFunctions, state_index);
    register_constants(L, kResultCodes);
    register_constants(L, kTypeCodes);
    register_constants(L, kAuthorizerCodes);
    lua_remove(L, state_index);
    return 4;
}
