// The blob marker: blob_metatable and blob.
#include <cstdio>
#include <cstdlib>

#include "ext/ext.h"
#include "ext/values.h"

namespace rook {

#if defined(ROOK_CHECKS)
// The companion's own report of a broken invariant: the module's inline
// helpers it compiles assert through it. Weak, for the programs that link
// both modules' sources into one (the fuzzer), where the module's stands.
[[gnu::weak]] void invariant_failed(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "rooksqlite3.ext: invariant broken at %s:%d: %s\n", file, line, condition);
    std::abort();
}
#endif

namespace ext {

const char kBlobMarkerKey = 0;

namespace {

// Pushes the blob marker, making an empty table the marker when there is
// none yet.
void push_marker(lua_State* L) {
    lua_pushlightuserdata(L, const_cast<char*>(&kBlobMarkerKey));
    lua_rawget(L, LUA_REGISTRYINDEX);
    if (lua_istable(L, -1)) return;
    lua_pop(L, 1);
    lua_createtable(L, 0, 0);
    lua_pushlightuserdata(L, const_cast<char*>(&kBlobMarkerKey));
    lua_pushvalue(L, -2);
    lua_rawset(L, LUA_REGISTRYINDEX);
}

}  // namespace

// blob_metatable(mt) -> the marker. Given a table, makes it the marker of
// this Lua state (a layer hands its own blobs' metatable over); the marker
// in force is answered either way.
int l_blob_metatable(lua_State* L) {
    if (lua_istable(L, 1)) {
        lua_settop(L, 1);
        lua_pushlightuserdata(L, const_cast<char*>(&kBlobMarkerKey));
        lua_pushvalue(L, 1);
        lua_rawset(L, LUA_REGISTRYINDEX);
        return 1;
    }
    if (!lua_isnoneornil(L, 1)) compat::type_error(L, 1, messages::kExpectedTable);
    push_marker(L);
    return 1;
}

// blob(bytes) -> a blob of those bytes: { bytes } with the marker as its
// metatable.
int l_blob(lua_State* L) {
    if (lua_type(L, 1) != LUA_TSTRING) compat::type_error(L, 1, messages::kExpectedString);
    lua_settop(L, 1);
    lua_createtable(L, 1, 0);
    lua_pushvalue(L, 1);
    lua_rawseti(L, -2, 1);
    push_marker(L);
    lua_setmetatable(L, -2);
    return 1;
}

}  // namespace ext
}  // namespace rook
