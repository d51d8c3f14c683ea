// The callback registry: its layout, the anchors, and the protected
// dispatch of C callbacks.
#include "core/registry.h"

#include "core/interface.h"

namespace rook {
namespace {

// Registry keys of the per-state module record and the trampoline: the
// addresses of these constants, which nothing else can produce.
const char kModuleStateKey = 0;
const char kTrampolineKey = 0;

// Runs the pending ProtectedCall of this state, its second argument, with
// the first (the Lua function) at stack index 1, and returns what its body
// left on the stack. It refuses any other call, so a script that digs the
// trampoline out of the registry cannot make it run a made-up pointer.
int trampoline(lua_State* L) {
    auto* state = static_cast<ModuleState*>(lua_touserdata(L, lua_upvalueindex(1)));
    void* pending = lua_touserdata(L, 2);
    if (pending == nullptr || pending != state->pending) return luaL_error(L, messages::kInvalidCallback);
    state->pending = nullptr;
    lua_settop(L, 1);
    auto* call = static_cast<ProtectedCall*>(pending);
    call->run(L, call);
    return lua_gettop(L);
}

// Pushes the registry value under a light-userdata key.
void push_registry_value(lua_State* L, const void* key) {
    lua_pushlightuserdata(L, const_cast<void*>(key));
    lua_rawget(L, LUA_REGISTRYINDEX);
}

// Replaces the key on top of the stack by the value under it in the table
// at `table_index` (absolute or pseudo), when `accept` takes that value.
// Otherwise `make` pushes a fresh value, which is stored there and left in
// place of the key; but making it may run a finalizer that stores a value
// under the same key first, and that one, which SQLite may hold already, is
// kept then. `adopt` runs on the fresh value just before it is stored.
template <class Accept, class Make, class Adopt>
void find_or_make(lua_State* L, int table_index, Accept accept, Make make, Adopt adopt) {
    lua_pushvalue(L, -1);
    lua_rawget(L, table_index);  // key, value
    if (accept(L)) {
        lua_remove(L, -2);
        return;
    }
    lua_pop(L, 1);
    make(L);  // key, fresh
    lua_pushvalue(L, -2);
    lua_rawget(L, table_index);  // key, fresh, value
    if (accept(L)) {
        lua_replace(L, -3);
        lua_pop(L, 1);
        return;
    }
    lua_pop(L, 1);
    adopt(L);
    lua_pushvalue(L, -2);
    lua_pushvalue(L, -2);
    lua_rawset(L, table_index);  // key, fresh
    lua_remove(L, -2);
}

template <class Accept, class Make>
void find_or_make(lua_State* L, int table_index, Accept accept, Make make) {
    find_or_make(L, table_index, accept, make, [](lua_State*) {});
}

// Whether the value on top of the stack is an anchor block.
bool is_anchor(lua_State* L) {
    return lua_type(L, -1) == LUA_TUSERDATA && compat::raw_length(L, -1) == sizeof(CallbackAnchor);
}

// The anchor under the key on top of the stack in the table at
// `table_index`, or a new one stored there; pops the key.
CallbackAnchor* anchor_in(lua_State* L, ConnectionHandle* handle, int table_index) {
    find_or_make(L, table_index, is_anchor, [handle](lua_State* L) {
        auto* fresh = static_cast<CallbackAnchor*>(lua_newuserdata(L, sizeof(CallbackAnchor)));
        fresh->connection = handle;
    });
    auto* anchor = static_cast<CallbackAnchor*>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    return anchor;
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

// --- Registry layout ---------------------------------------------------------

void clear_registry_entry(lua_State* L, void* key) {
    push_registry_value(L, key);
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
        clear_registry_entry(L, connection_key(handle, static_cast<ConnectionKey>(key)));
    }
}

void anchor_connection(lua_State* L, ConnectionHandle* handle, int index) {
    lua_pushlightuserdata(L, connection_key(handle, kSelfKey));
    lua_pushvalue(L, index);
    lua_rawset(L, LUA_REGISTRYINDEX);
}

void release_connection(lua_State* L, ConnectionHandle* handle) {
    release_callback_entries(L, handle);
    clear_registry_entry(L, connection_key(handle, kSelfKey));
}

int anchor_block(lua_State* L, int index) {
    lua_pushvalue(L, index);
    return luaL_ref(L, LUA_REGISTRYINDEX);
}

void release_block(lua_State* L, int* anchor) {
    if (*anchor == LUA_NOREF) return;
    luaL_unref(L, LUA_REGISTRYINDEX, *anchor);
    *anchor = LUA_NOREF;
}

void push_anchored(lua_State* L, int anchor) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, anchor);
}

void link_statement(StatementHandle* handle) {
    ConnectionHandle* connection = handle->connection;
    handle->newer = nullptr;
    handle->older = connection->statements;
    if (connection->statements != nullptr) connection->statements->newer = handle;
    connection->statements = handle;
}

void unlink_statement(StatementHandle* handle) {
    ConnectionHandle* connection = handle->connection;
    if (handle->newer != nullptr) {
        handle->newer->older = handle->older;
    } else if (connection->statements == handle) {
        connection->statements = handle->older;
    }
    if (handle->older != nullptr) handle->older->newer = handle->newer;
    handle->newer = nullptr;
    handle->older = nullptr;
}

sqlite3* recheck_open_connection(lua_State* L, ConnectionHandle* handle, int index) {
    if (handle->db == nullptr) {
        release_callback_entries(L, handle);
        luaL_argerror(L, index, messages::kClosed);
    }
    return handle->db;
}

// --- The module state ----------------------------------------------------------

// The trampoline is registered before the record: a memory error part-way
// leaves no record, and the next call makes both again, whereas a record
// registered before its trampoline would let a later load skip the
// trampoline for good.
ModuleState* push_module_state(lua_State* L) {
    lua_pushlightuserdata(L, const_cast<char*>(&kModuleStateKey));
    find_or_make(
        L, LUA_REGISTRYINDEX,
        [](lua_State* L) { return lua_type(L, -1) == LUA_TUSERDATA && compat::raw_length(L, -1) == sizeof(ModuleState); },
        [](lua_State* L) {
            auto* state = static_cast<ModuleState*>(lua_newuserdata(L, sizeof(ModuleState)));
            state->calls = nullptr;
            state->pending = nullptr;
            state->depth = 0;
            state->shared_active = 0;
            state->stack = StackBounds{0, 0, pthread_t{}, false};
            state->interface = module_interface();
        },
        [](lua_State* L) {
            lua_pushlightuserdata(L, const_cast<char*>(&kTrampolineKey));
            lua_pushvalue(L, -2);
            lua_pushcclosure(L, trampoline, 1);
            lua_rawset(L, LUA_REGISTRYINDEX);
        });
    return static_cast<ModuleState*>(lua_touserdata(L, -1));
}

// --- Installing ------------------------------------------------------------------

void get_callback_table(lua_State* L, void* key) {
    lua_pushlightuserdata(L, key);
    find_or_make(L, LUA_REGISTRYINDEX, [](lua_State* L) { return lua_istable(L, -1); },
                 [](lua_State* L) { lua_createtable(L, 0, 0); });
}

CallbackAnchor* get_anchor(lua_State* L, ConnectionHandle* handle, ConnectionKey key) {
    lua_pushlightuserdata(L, connection_key(handle, key));
    return anchor_in(L, handle, LUA_REGISTRYINDEX);
}

CallbackAnchor* push_anchor(lua_State* L, ConnectionHandle* handle, ConnectionKey key) {
    CallbackAnchor* anchor = get_anchor(L, handle, key);
    push_registry_value(L, connection_key(handle, key));
    return anchor;
}

void drop_hook(lua_State* L, ConnectionHandle* handle, ConnectionKey key) {
    push_registry_value(L, connection_key(handle, key));
    auto* anchor = static_cast<CallbackAnchor*>(lua_touserdata(L, -1));
    push_registry_value(L, connection_key(handle, kCallbackTableKey));
    if (anchor != nullptr && lua_istable(L, -1)) {
        lua_pushlightuserdata(L, callback_key(anchor, 1));
        lua_rawget(L, -2);
        const bool stored = !lua_isnil(L, -1);
        lua_pop(L, 1);
        if (stored) {
            lua_pushlightuserdata(L, callback_key(anchor, 1));
            lua_pushnil(L);
            lua_rawset(L, -3);
        }
    }
    lua_pop(L, 2);
    clear_registry_entry(L, connection_key(handle, key));
}

void keep_anchor(lua_State* L, ConnectionHandle* handle, ConnectionKey key, int index) {
    const void* anchor = lua_touserdata(L, index);
    lua_pushlightuserdata(L, connection_key(handle, key));
    find_or_make(L, LUA_REGISTRYINDEX, [anchor](lua_State* L) { return lua_touserdata(L, -1) == anchor; },
                 [index](lua_State* L) { lua_pushvalue(L, index); });
    lua_pop(L, 1);
}

CallbackAnchor* get_named_anchor(lua_State* L, ConnectionHandle* handle, ConnectionKey table_key,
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
    if (value_index == 0) {
        lua_pushnil(L);
    } else {
        lua_pushvalue(L, value_index);
    }
    lua_rawset(L, -3);
    lua_pop(L, 1);
}

void push_callbacks(lua_State* L, ConnectionHandle* handle, CallbackAnchor* anchor, int count) {
    get_callback_table(L, connection_key(handle, kCallbackTableKey));
    const int table = lua_gettop(L);
    for (int k = 1; k <= count; ++k) {
        lua_pushlightuserdata(L, callback_key(anchor, k));
        lua_rawget(L, table);
    }
    lua_remove(L, table);
}

void restore_callbacks(lua_State* L, ConnectionHandle* handle, CallbackAnchor* anchor, int count, int first) {
    for (int k = 0; k < count; ++k) store_callback(L, handle, callback_key(anchor, k + 1), first + k);
}

// --- Calling back ------------------------------------------------------------------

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

int call_for_answer(lua_State* L, int args) {
    lua_call(L, args, 1);
    return pop_callback_result(L);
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
    const auto push = [bytes, length](lua_State* L) {
        lua_settop(L, 0);
        lua_pushlstring(L, bytes, length);
        return 0;
    };
    int answer = 0;
    return call_trampoline(L, module_state(L), push, 1, &answer) == 0;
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
            result = to_int32_at(L, -1);
            break;
        case LUA_TSTRING:
            result = lua_isnumber(L, -1) ? to_int32_at(L, -1) : 1;
            break;
        default:
            result = 1;
    }
    lua_pop(L, 1);
    return result;
}

}  // namespace rook
