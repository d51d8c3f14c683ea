// The callback registry: anchors that SQLite holds as user data, the
// per-connection callback table, and the protected dispatch through which
// every C callback runs Lua code.
//
// Registry layout per connection (h = the ConnectionHandle's address):
//   h+0  the handle's own userdata (kept reachable until a successful close)
//   h+1  callback table: callback key (anchor + 1..3) -> Lua function
//   h+2  function-name table: SQL function name -> named anchor
//   h+3  collation-name table: collation name -> named anchor
//   h+4 .. h+9  hook anchors (collation_needed, set_authorizer,
//        progress_handler, trace, busy_handler, commit_hook)
//
// No Lua error may unwind through SQLite. A C callback therefore does only
// what cannot raise (raw reads of existing tables, pushes into the stack
// room the running module call was granted) and runs everything else in a
// trampoline under lua_pcall.
#pragma once

#include "core/core.h"

namespace rook {

// One SQL-function call in progress. Records are linked innermost first
// from the module state, so contexts and argument arrays are accepted only
// while their call runs.
// The role of an SQL-function call; the callback key of its Lua function is
// anchor + kind + 1.
enum CallKind : int { kScalar = 0, kStep = 1, kFinal = 2 };

struct FunctionCall {
    sqlite3_context* context;
    sqlite3_value** args;  // null for a final call
    int arg_count;
    CallKind kind;
    FunctionCall* outer;
};

inline ModuleState* module_state(lua_State* L) {
    return static_cast<ModuleState*>(lua_touserdata(L, lua_upvalueindex(1)));
}

// Pushes the module state of L's Lua state, creating it (and the
// trampoline) the first time.
ModuleState* push_module_state(lua_State* L);

// The user-data pointer handed to SQLite for one registration.
struct CallbackAnchor {
    ConnectionHandle* connection;
};
static_assert(sizeof(CallbackAnchor) > 3, "callback keys must point inside the anchor");

inline void* callback_key(CallbackAnchor* anchor, int k) {
    return reinterpret_cast<char*>(anchor) + k;
}

// --- Installing (module functions only: these may raise) -------------------

// Pushes the table under a connection key, creating it when absent.
void get_callback_table(lua_State* L, void* key);

// The hook anchor under a connection key, created when absent.
CallbackAnchor* get_anchor(lua_State* L, ConnectionHandle* handle, int key);

// The anchor of the name at `name_index` in the name table under
// `table_key`, created when absent. The name is used as a raw key.
CallbackAnchor* get_named_anchor(lua_State* L, ConnectionHandle* handle, int table_key,
                                 int name_index);

// callback table[key] = the value at `value_index` (nil removes it).
void store_callback(lua_State* L, ConnectionHandle* handle, void* key, int value_index);

// --- Calling back (C callbacks: none of these raise) ------------------------

// A piece of callback work that runs inside the trampoline's protected
// frame: `body` finds the Lua function at stack index 1, pushes its
// arguments, calls it and converts its answer. Whatever it leaves on the
// stack is the trampoline's result.
struct ProtectedCall {
    void (*body)(lua_State* L, ProtectedCall* call);
};

// Pushes the trampoline and the Lua function stored under `key` (nil when
// the slot is empty) onto the stack of the module call in progress, caching
// the callback table and trampoline there on first use. Returns that call's
// state, or null (nothing pushed) when no module call is running.
lua_State* push_callback(ConnectionHandle* handle, void* key);

// The same without the trampoline: only the stored function (or nil). For
// a callback whose arguments cannot raise as they are pushed (light
// userdata and numbers allocate nothing), so that it can lua_pcall the Lua
// function itself.
lua_State* push_stored_function(ConnectionHandle* handle, void* key);

// Pushes the trampoline and a copy of the value at `index` of the running
// module call's frame.
lua_State* push_callback_value(ConnectionHandle* handle, int index);

// Runs `call` in the trampoline pushed by push_callback*. Returns
// lua_pcall's status; on an error the error value is left on top.
inline int run_protected(lua_State* L, ConnectionHandle* handle, ProtectedCall* call) {
    handle->module->pending = call;
    lua_pushlightuserdata(L, call);
    return lua_pcall(L, 2, 0, 0);
}

// The whole round for a stored callback. False when nothing could run or the
// Lua function raised; the error value is dropped.
inline bool call_stored(ConnectionHandle* handle, void* key, ProtectedCall* call) {
    lua_State* L = push_callback(handle, key);
    if (L == nullptr) return false;
    if (run_protected(L, handle, call) != 0) {
        lua_pop(L, 1);
        return false;
    }
    return true;
}

// For a module function that holds an SQLite object no Lua value refers to
// yet: pushes the string inside the trampoline's protected frame. False on a
// memory error, whose error value is then on top of the stack, so that the
// caller can release the object before it raises the error again.
bool push_string_protected(lua_State* L, const char* bytes, size_t length);

// Converts and pops a callback's answer: nil 0, false 0, true 1, a number or
// numeric string its integer conversion, anything else 1.
int pop_callback_result(lua_State* L);

}  // namespace rook
