// The companion's entry: finds the module's interface record, checks that
// it comes from the same build, and builds the function table with the
// constant tables in it.
#include <cstdio>
#include <cstring>

#include "ext/constants.h"
#include "ext/ext.h"

#if SQLITE_VERSION_NUMBER < 3038000
#error "rooksqlite3.ext needs the headers and library of SQLite 3.38 or later"
#endif

namespace rook {
namespace ext {

#define ROOK_EXT(name) int l_##name(lua_State* L);
#include "ext/function_list.h"
#undef ROOK_EXT

namespace {

struct FunctionEntry {
    const char* name;
    lua_CFunction function;
};

constexpr FunctionEntry kFunctions[] = {
#define ROOK_EXT(name) {#name, l_##name},
#include "ext/function_list.h"
#undef ROOK_EXT
    {nullptr, nullptr},
};

// The interface block the module left in the registry, or null.
const InterfaceBlock* find_interface(lua_State* L) {
    lua_getfield(L, LUA_REGISTRYINDEX, kInterfaceKey);
    const InterfaceBlock* block = nullptr;
    if (lua_type(L, -1) == LUA_TUSERDATA && compat::raw_length(L, -1) == sizeof(InterfaceBlock)) {
        block = static_cast<const InterfaceBlock*>(lua_touserdata(L, -1));
        if (std::memcmp(block->magic, kInterfaceMagic, kInterfaceMagicSize) != 0) block = nullptr;
    }
    lua_pop(L, 1);
    return block;
}

// The record of the module in this Lua state, loading the module with
// require when it is not there yet.
const ModuleInterface* find_module(lua_State* L) {
    const InterfaceBlock* block = find_interface(L);
    if (block == nullptr) {
        lua_getglobal(L, "require");
        lua_pushstring(L, "rooksqlite3");
        lua_call(L, 1, 0);
        block = find_interface(L);
    }
    if (block == nullptr) luaL_error(L, messages::kNoModule);
    return block->record;
}

int describe(char* out, size_t size, const InterfaceTag& tag) {
    return std::snprintf(out, size, "interface %d, Lua %d, SQLite %d, layout %08x, build %.*s", tag.interface_version,
                         tag.lua_version, tag.sqlite_version, static_cast<unsigned>(tag.layout),
                         static_cast<int>(sizeof(tag.build)), tag.build);
}

bool same_tag(const InterfaceTag& a, const InterfaceTag& b) {
    return a.interface_version == b.interface_version && a.lua_version == b.lua_version &&
           a.sqlite_version == b.sqlite_version && a.layout == b.layout &&
           std::strncmp(a.build, b.build, sizeof(a.build)) == 0;
}

void check_module(lua_State* L, const ModuleInterface* record) {
    if (!same_tag(record->tag, kOwnTag)) {
        char module[160];
        char own[160];
        describe(module, sizeof(module), record->tag);
        describe(own, sizeof(own), kOwnTag);
        char detail[360];
        std::snprintf(detail, sizeof(detail), "rooksqlite3: %s; rooksqlite3.ext: %s", module, own);
        lua_pushfstring(L, messages::kOtherBuild, detail);
        lua_error(L);
    }
    if (record->sqlite_libversion != sqlite3_libversion) luaL_error(L, messages::kOtherSqlite);
}

void push_constants(lua_State* L, const Constant* list) {
    lua_createtable(L, 0, 0);
    for (; list->name != nullptr; ++list) {
        compat::push_int(L, list->value);
        lua_setfield(L, -2, list->name);
    }
}

// code -> name, for every result code.
void push_code_names(lua_State* L) {
    lua_createtable(L, 0, 0);
    for (const Constant* c = result_codes(); c->name != nullptr; ++c) {
        compat::push_int(L, c->value);
        lua_pushstring(L, c->name);
        lua_rawset(L, -3);
    }
}

}  // namespace
}  // namespace ext
}  // namespace rook

// Returns the function table: the companion's functions, each with the
// module state as upvalue 1, and its constant tables.
extern "C" __attribute__((visibility("default"))) int luaopen_rooksqlite3_ext(lua_State* L) {
    using namespace rook;
    using namespace rook::ext;
    const ModuleInterface* record = find_module(L);
    check_module(L, record);
    ModuleState* state = record->push_module_state(L);
    if (state->interface != record) luaL_error(L, messages::kNoModule);
    const int state_index = lua_gettop(L);
    lua_createtable(L, 0, 0);
    for (const FunctionEntry* f = kFunctions; f->name != nullptr; ++f) {
        lua_pushvalue(L, state_index);
        lua_pushcclosure(L, f->function, 1);
        lua_setfield(L, -2, f->name);
    }
    for (const ConstantTable* t = kConstantTables; t->name != nullptr; ++t) {
        push_constants(L, t->list);
        lua_setfield(L, -2, t->name);
    }
    push_code_names(L);
    lua_setfield(L, -2, "code_names");
    lua_remove(L, state_index);
    return 1;
}
