// The companion's fast paths for statements: a whole row of parameters
// bound from values or from a table, alone or with one run of the
// statement (step and reset), and a step that reads the row it reached.
// Each does in one call what takes the module several, under the
// module's own guards: the steps and resets are the module's.
#include <cstring>

#include "core/typed_read.h"
#include "ext/ext.h"
#include "ext/values.h"

namespace rook {
namespace ext {
namespace {

// The statement handle at argument 1, checked in place against the
// module's kind (as statement_arg checks, without the call through the
// record), for the calls made once per row.
inline StatementHandle* statement_at(lua_State* L, const ModuleInterface& m) {
    return check_block<StatementHandle>(L, 1, *m.statement_kind);
}

inline StatementHandle* statement_at(lua_State* L) {
    return statement_at(L, module_of(L));
}

// Binds the value at `index` to parameter `i`. A value that cannot be
// bound raises the argument error of argument `arg`.
inline int bind_value(lua_State* L, int index, sqlite3_stmt* stmt, int i, int arg) {
    int rc = SQLITE_OK;
    if (!write_lua_value(L, index, ParameterSink{stmt, i}, &rc)) luaL_argerror(L, arg, messages::kBindValueType);
    return rc;
}

// Binds the arguments `first` to `last` to parameters 1, 2 ... and NULL to
// the parameters after them. SQLITE_RANGE, binding nothing, for more
// values than parameters; SQLITE_MISUSE without a statement. Nothing here
// allocates, so no finalizer can take the statement meanwhile.
int bind_arguments(lua_State* L, const StatementHandle* handle, int first, int last) {
    sqlite3_stmt* stmt = statement_of(handle);
    if (stmt == nullptr) return SQLITE_MISUSE;
    const int count = sqlite3_bind_parameter_count(stmt);
    const int given = last - first + 1;
    if (given > count) return SQLITE_RANGE;
    for (int i = 1; i <= count; ++i) {
        const int rc = i <= given ? bind_value(L, first + i - 1, stmt, i, first + i - 1) : sqlite3_bind_null(stmt, i);
        if (rc != SQLITE_OK) return rc;
    }
    return SQLITE_OK;
}

// Pushes the value of parameter `i` from the table at `table`: for a named
// parameter (:a, @a, $a) t.a, else t[":a"], else t[i]; for ? and ?NNN
// t[i]. Raw reads. The names are copied before Lua makes them, as a
// finalizer run meanwhile may finalize the statement (its names read as
// "" then).
void push_parameter_value(lua_State* L, const StatementHandle* handle, int table, int i) {
    sqlite3_stmt* stmt = statement_of(handle);
    const char* name = stmt ? sqlite3_bind_parameter_name(stmt, i) : nullptr;
    if (name != nullptr && name[0] != '?' && name[0] != '\0') {
        for (size_t skip = 1;; skip = 0) {
            push_sqlite_bytes(L, [handle, i, skip] {
                sqlite3_stmt* now = statement_of(handle);
                const char* text = now ? sqlite3_bind_parameter_name(now, i) : nullptr;
                const size_t length = text ? std::strlen(text) : 0;
                return length > skip ? Bytes{text + skip, length - skip} : Bytes{nullptr, 0};
            });
            lua_rawget(L, table);
            if (!lua_isnil(L, -1) || skip == 0) break;
            lua_pop(L, 1);
        }
        if (!lua_isnil(L, -1)) return;
        lua_pop(L, 1);
    }
    lua_rawgeti(L, table, i);
}

// Binds every parameter from the table at `table`; nil (absent) binds
// NULL. SQLITE_MISUSE without a statement, also when a finalizer took it
// meanwhile.
int bind_from_table(lua_State* L, const StatementHandle* handle, int table) {
    sqlite3_stmt* stmt = statement_of(handle);
    if (stmt == nullptr) return SQLITE_MISUSE;
    const int count = sqlite3_bind_parameter_count(stmt);
    for (int i = 1; i <= count; ++i) {
        push_parameter_value(L, handle, table, i);
        stmt = statement_of(handle);
        const int rc = stmt ? bind_value(L, lua_gettop(L), stmt, i, table) : SQLITE_MISUSE;
        lua_pop(L, 1);
        if (rc != SQLITE_OK) return rc;
    }
    return SQLITE_OK;
}

int table_arg(lua_State* L, int index) {
    if (!lua_istable(L, index)) compat::type_error(L, index, messages::kExpectedTable);
    return index;
}

// One run of a statement just bound (`bound`, the binding's code): step,
// then reset, answering the code and the change count. The code is the
// step's when it reached a row or the end, else the reset's (for a
// statement of the module's prepare, step answers SQLITE_ERROR where reset
// answers the reason). The count is the statement's changes
// (changes64), 0 when it changed nothing.
int run_once(lua_State* L, StatementHandle* handle, int bound) {
    if (bound != SQLITE_OK) {
        push_code(L, bound);
        push_int64(L, 0);
        return 2;
    }
    const ModuleInterface& m = module_of(L);
    // A statement keeps its connection open.
    sqlite3* db = handle->connection->db;
    const sqlite3_int64 before = sqlite3_total_changes64(db);
    const int step = m.step_statement(L, handle);
    const int reset = m.reset_statement(L, handle);
    const bool ran = step == SQLITE_DONE || step == SQLITE_ROW;
    push_code(L, ran || reset == SQLITE_OK ? step : reset);
    push_int64(L, ran && sqlite3_total_changes64(db) != before ? sqlite3_changes64(db) : 0);
    return 2;
}

// The step of the step_*row functions: pushes its code; true when a row
// is current.
bool step_to_row(lua_State* L, const ModuleInterface& m, StatementHandle* handle) {
    const int rc = m.step_statement(L, handle);
    push_code(L, rc);
    return rc == SQLITE_ROW;
}

int data_count(const StatementHandle* handle) {
    sqlite3_stmt* stmt = row_of(handle);
    return stmt ? sqlite3_data_count(stmt) : 0;
}

// The row table: the table at argument 2, or a new one; pushed.
void push_row_table(lua_State* L, int narray, int nhash) {
    if (lua_istable(L, 2)) {
        lua_pushvalue(L, 2);
    } else {
        lua_createtable(L, narray, nhash);
    }
}

void check_row_table(lua_State* L) {
    if (!lua_isnoneornil(L, 2)) table_arg(L, 2);
}

}  // namespace

// bind_values(stmt, ...) -> code
int l_bind_values(lua_State* L) {
    const StatementHandle* handle = statement_at(L);
    push_code(L, bind_arguments(L, handle, 2, lua_gettop(L)));
    return 1;
}

// bind_table(stmt, t) -> code
int l_bind_table(lua_State* L) {
    const StatementHandle* handle = statement_at(L);
    push_code(L, bind_from_table(L, handle, table_arg(L, 2)));
    return 1;
}

// run_values(stmt, ...) -> code, changes
int l_run_values(lua_State* L) {
    StatementHandle* handle = statement_at(L);
    return run_once(L, handle, bind_arguments(L, handle, 2, lua_gettop(L)));
}

// run_table(stmt, t) -> code, changes
int l_run_table(lua_State* L) {
    StatementHandle* handle = statement_at(L);
    return run_once(L, handle, bind_from_table(L, handle, table_arg(L, 2)));
}

// step_drow(stmt) -> code, the row's values when a row is current. Every
// column is read afresh from the handle, as drow reads them.
int l_step_drow(lua_State* L) {
    const ModuleInterface& m = module_of(L);
    StatementHandle* handle = statement_at(L, m);
    if (!step_to_row(L, m, handle)) return 1;
    const int n = data_count(handle);
    if (!lua_checkstack(L, n + 1)) m.raise_error(L, messages::kWideRow);
    for (int i = 0; i < n; ++i) push_read<Read::Value>(L, column_value(handle, i));
    return n + 1;
}

// step_irow(stmt, t) -> code, the row as an array (t, or a new table) when
// a row is current. Stores are raw.
int l_step_irow(lua_State* L) {
    const ModuleInterface& m = module_of(L);
    StatementHandle* handle = statement_at(L, m);
    check_row_table(L);
    if (!step_to_row(L, m, handle)) return 1;
    const int n = data_count(handle);
    push_row_table(L, n, 0);
    for (int i = 0; i < n; ++i) {
        push_read<Read::Value>(L, column_value(handle, i));
        lua_rawseti(L, -2, i + 1);
    }
    return 2;
}

// step_arow(stmt, t) -> code, the row under its column names (in t, or a
// new table) when a row is current, with the names arow keeps.
int l_step_arow(lua_State* L) {
    const ModuleInterface& m = module_of(L);
    StatementHandle* handle = statement_at(L, m);
    check_row_table(L);
    if (!step_to_row(L, m, handle)) return 1;
    const int n = data_count(handle);
    push_row_table(L, 0, n);
    const int row = lua_gettop(L);
    if (n == 0) return 2;
    m.push_column_names(L, handle, n);
    const int names = lua_gettop(L);
    for (int i = 0; i < n; ++i) {
        // A finalizer that took the statement meanwhile leaves names "".
        if (statement_of(handle) != nullptr) {
            lua_rawgeti(L, names, i + 1);
        } else {
            lua_pushlstring(L, "", 0);
        }
        push_read<Read::Value>(L, column_value(handle, i));
        lua_rawset(L, row);
    }
    lua_settop(L, row);
    return 2;
}

}  // namespace ext
}  // namespace rook
