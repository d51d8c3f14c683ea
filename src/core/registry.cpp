// The callback registry and the protected dispatch of C callbacks.
#include "core/registry.h"

namespace rook {
namespace {

// Registry keys of the per-state module record and the trampoline: the
// addresses of these constants, which nothing else can produce.
const char kModuleStateKey = 0;
const char kTrampolineKey = 0;

// Runs the pending ProtectedCall of this state and returns what its body
// left on the stack. It refuses any other argument, so a script that digs
// the trampoline out of the registry cannot make it run a made-up pointer.
int trampoline(lua_State* L) {
    auto* state = static_cast<ModuleState*>(lua_touserdata(L, lua_upvalueindex(1)));
    void* call = lua_touserdata(L, 2);
    if (call == nullptr || call != state->pending) return luaL_error(L, "invalid callback call");
    state->pending = nullptr;
    lua_settop(L, 1);
    static_cast<ProtectedCall*>(call)->body(L, static_cast<ProtectedCall*>(call));
    return lua_gettop(L);
}

struct StringPush {
    ProtectedCall base;
    const char* bytes;
    size_t length;
};

void string_push_body(lua_State* L, ProtectedCall* base) {
    auto* push = reinterpret_cast<StringPush*>(base);
    lua_settop(L, 0);
    lua_pushlstring(L, push->bytes, push->length);
}

// Pushes the registry value under a light-userdata key.
void push_registry_value(lua_State* L, const void* key) {
    lua_pushlightuserdata(L, const_cast<void*>(key));
    lua_rawget(L, LUA_REGISTRYINDEX);
}

// Caches the connection's callback table and the trampoline on the stack of
// the call in progress. Only raw reads of existing values: nothing raises.
// Returns the table's stack index, or 0 when the connection has no table.
int cache_callback_table(lua_State* L, ConnectionHandle* handle) {
    push_registry_value(L, connection_key(handle, kCallbackTableKey));
    push_registry_value(L, &kTrampolineKey);
    if (!lua_istable(L, -2) || !lua_iscfunction(L, -1)) {
        lua_pop(L, 2);
        return 0;
    }
    handle->callback_table_index = lua_gettop(L) - 1;
    return handle->callback_table_index;
}

// The anchor stored under the key on top of the stack in the table at
// `table_index` (an absolute or pseudo index), or null. Leaves the stack as
// found.
CallbackAnchor* find_anchor(lua_State* L, int table_index) {
    lua_pushvalue(L, -1);
    lua_rawget(L, table_index);
    CallbackAnchor* anchor = nullptr;
    if (lua_type(L, -1) == LUA_TUSERDATA && lua_objlen(L, -1) == sizeof(CallbackAnchor)) {
        anchor = static_cast<CallbackAnchor*>(lua_touserdata(L, -1));
    }
    lua_pop(L, 1);
    return anchor;
}

// The anchor under the key on top of the stack in the table at
// `table_index`, or a new one stored there; pops the key. Making the new
// anchor may run a finalizer that registers the same name or hook first:
// that anchor, which SQLite may hold already, is kept then.
CallbackAnchor* anchor_in(lua_State* L, ConnectionHandle* handle, int table_index) {
    CallbackAnchor* anchor = find_anchor(L, table_index);
    if (anchor != nullptr) {
        lua_pop(L, 1);
        return anchor;
    }
    auto* fresh = static_cast<CallbackAnchor*>(lua_newuserdata(L, sizeof(CallbackAnchor)));
    fresh->connection = handle;
    lua_pushvalue(L, -2);
    anchor = find_anchor(L, table_index);
    lua_pop(L, 1);
    if (anchor != nullptr) {
        lua_pop(L, 2);
        return anchor;
    }
    lua_rawset(L, table_index);
    return fresh;
}

}  // namespace

// The record is registered last: a memory error part-way leaves no record,
// and the next call makes both again. A record registered before its
// trampoline would let a later load skip the trampoline for good.
ModuleState* push_module_state(lua_State* L) {
    push_registry_value(L, &kModuleStateKey);
    if (lua_type(L, -1) == LUA_TUSERDATA && lua_objlen(L, -1) == sizeof(ModuleState)) {
        return static_cast<ModuleState*>(lua_touserdata(L, -1));
    }
    lua_pop(L, 1);
    auto* state = static_cast<ModuleState*>(lua_newuserdata(L, sizeof(ModuleState)));
    state->calls = nullptr;
    state->pending = nullptr;
    state->depth = 0;
    state->shared_active = 0;
    state->stack = StackBounds{0, 0, pthread_t{}, false};
    lua_pushlightuserdata(L, const_cast<char*>(&kTrampolineKey));
    lua_pushvalue(L, -2);
    lua_pushcclosure(L, trampoline, 1);
    lua_rawset(L, LUA_REGISTRYINDEX);
    lua_pushlightuserdata(L, const_cast<char*>(&kModuleStateKey));
    lua_pushvalue(L, -2);
    lua_rawset(L, LUA_REGISTRYINDEX);
    return state;
}

void get_callback_table(lua_State* L, void* key) {
    push_registry_value(L, key);
    if (lua_istable(L, -1)) return;
    lua_pop(L, 1);
    lua_createtable(L, 0, 0);
    // Making the table may run a finalizer that made the same table first.
    push_registry_value(L, key);
    if (lua_istable(L, -1)) {
        lua_remove(L, -2);
        return;
    }
    lua_pop(L, 1);
    lua_pushlightuserdata(L, key);
    lua_pushvalue(L, -2);
    lua_rawset(L, LUA_REGISTRYINDEX);
}

CallbackAnchor* get_anchor(lua_State* L, ConnectionHandle* handle, int key) {
    lua_pushlightuserdata(L, connection_key(handle, key));
    return anchor_in(L, handle, LUA_REGISTRYINDEX);
}

CallbackAnchor* get_named_anchor(lua_State* L, ConnectionHandle* handle, int table_key,
                                 int name_index) {
    get_callback_table(L, connection_key(handle, table_key));
    lua_pushvalue(L, name_index);
    CallbackAnchor* anchor = anchor_in(L, handle, lua_gettop(L) - 1);
    lua_pop(L, 1);
    return anchor;
}

void store_callback(lua_State* L, ConnectionHandle* handle, void* key, int value_index) {
    get_callback_table(L, connection_key(handle, kCallbackTableKey));
    lua_pushlightuserdata(L, key);
    lua_pushvalue(L, value_index);
    lua_rawset(L, -3);
    lua_pop(L, 1);
}

namespace {

// The running module call's state and the stack index of the cached
// callback table (the trampoline lies just above it), caching them on
// first use; null when no module call is running or there is no table.
inline lua_State* cached_callback_table(ConnectionHandle* handle, int* table) {
    lua_State* L = handle->L;
    if (L == nullptr) return nullptr;
    *table = handle->callback_table_index;
    if (*table == 0 && (*table = cache_callback_table(L, handle)) == 0) return nullptr;
    return L;
}

}  // namespace

lua_State* push_callback(ConnectionHandle* handle, void* key) {
    int table = 0;
    lua_State* L = cached_callback_table(handle, &table);
    if (L == nullptr) return nullptr;
    lua_pushvalue(L, table + 1);
    lua_pushlightuserdata(L, key);
    lua_rawget(L, table);
    return L;
}

lua_State* push_stored_function(ConnectionHandle* handle, void* key) {
    int table = 0;
    lua_State* L = cached_callback_table(handle, &table);
    if (L == nullptr) return nullptr;
    lua_pushlightuserdata(L, key);
    lua_rawget(L, table);
    return L;
}

lua_State* push_callback_value(ConnectionHandle* handle, int index) {
    lua_State* L = handle->L;
    if (L == nullptr) return nullptr;
    if (handle->callback_table_index != 0) {
        lua_pushvalue(L, handle->callback_table_index + 1);
    } else {
        push_registry_value(L, &kTrampolineKey);
    }
    lua_pushvalue(L, index);
    return L;
}

bool push_string_protected(lua_State* L, const char* bytes, size_t length) {
    push_registry_value(L, &kTrampolineKey);
    if (!lua_iscfunction(L, -1)) {
        // Only a script that emptied the registry gets here.
        lua_pop(L, 1);
        lua_pushlstring(L, bytes, length);
        return true;
    }
    lua_pushnil(L);
    StringPush push{{string_push_body}, bytes, length};
    module_state(L)->pending = &push.base;
    lua_pushlightuserdata(L, &push.base);
    return lua_pcall(L, 2, 1, 0) == 0;
}

int pop_callback_result(lua_State* L) {
    int result;
    switch (lua_type(L, -1)) {
        case LUA_TNIL:
            result = 0;
            break;
        case LUA_TBOOLEAN:
            result = lua_toboolean(L, -1);
            break;
        case LUA_TNUMBER:
            result = to_int32(lua_tonumber(L, -1));
            break;
        case LUA_TSTRING:
            result = lua_isnumber(L, -1) ? to_int32(lua_tonumber(L, -1)) : 1;
            break;
        default:
            result = 1;
    }
    lua_pop(L, 1);
    return result;
}

}  // namespace rook
