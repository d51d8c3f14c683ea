// Argument checks shared by every module function.
#include "core/core.h"

namespace rook {

const HandleKind kConnectionKind{"connection"};
const HandleKind kStatementKind{"statement"};

void raise_kind_error(lua_State* L, int index, const HandleKind& kind) {
    if (!lua_isuserdata(L, index)) luaL_typerror(L, index, "userdata");
    luaL_typerror(L, index, kind.name);
    __builtin_unreachable();
}

int check_optional_function(lua_State* L, int index) {
    switch (lua_type(L, index)) {
        case LUA_TNONE:
        case LUA_TNIL:
            return 0;
        case LUA_TFUNCTION:
            return 1;
        default:
            luaL_typerror(L, index, "nil, none or function");
            return 0;
    }
}

void raise_error(lua_State* L, const char* message) {
    lua_settop(L, 0);
    lua_pushstring(L, message);
    lua_error(L);
    __builtin_unreachable();
}

void clear_registry_entry(lua_State* L, void* key) {
    lua_pushlightuserdata(L, key);
    lua_rawget(L, LUA_REGISTRYINDEX);
    const bool present = !lua_isnil(L, -1);
    lua_pop(L, 1);
    if (present) {
        lua_pushlightuserdata(L, key);
        lua_pushnil(L);
        lua_rawset(L, LUA_REGISTRYINDEX);
    }
}

void release_callback_entries(lua_State* L, ConnectionHandle* handle) {
    for (int key = kCallbackTableKey; key < kConnectionKeyCount; ++key) {
        clear_registry_entry(L, connection_key(handle, key));
    }
}

bool learn_stack(StackBounds* stack, uintptr_t sp) {
    void* base = nullptr;
    size_t size = 0;
    bool known = false;
#if defined(__GLIBC__) || defined(__linux__)
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        known = pthread_attr_getstack(&attr, &base, &size) == 0;
        pthread_attr_destroy(&attr);
    }
#endif
    const auto low = reinterpret_cast<uintptr_t>(base);
    if (known && sp > low && sp - low < size) {
        stack->low = low;
        stack->high = low + size;
        return true;
    }
    stack->unknown = pthread_self();
    stack->unknown_set = true;
    return false;
}

sqlite3* recheck_open_connection(lua_State* L, ConnectionHandle* handle, int index) {
    if (handle->db == nullptr) {
        release_callback_entries(L, handle);
        luaL_argerror(L, index, "connection is closed");
    }
    return handle->db;
}

}  // namespace rook
