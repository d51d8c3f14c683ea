// The callback registry: where a connection's Lua callbacks hang in the Lua
// registry, the anchors that SQLite holds as user data, and the protected
// primitive through which every C callback runs Lua code.
//
// No Lua error may unwind through SQLite. A C callback therefore does only
// what cannot raise (raw reads of existing tables, pushes into the stack
// room the running module call was granted) and runs everything else in the
// trampoline under lua_pcall.
#pragma once

#include "core/core.h"

namespace rook {

// ---------------------------------------------------------------------------
// Registry layout
// ---------------------------------------------------------------------------

// A connection's entries hang in the Lua registry under its connection keys:
// light userdata whose address is the ConnectionHandle's plus one of these.
// They point inside the handle block, so keys of different live blocks never
// coincide. The entries appear when first needed; a successful close drops
// every one of them, and busy_timeout drops kBusyKey.
enum ConnectionKey : int {
    kSelfKey = 0,            // the handle's own userdata, kept reachable until close
    kCallbackTableKey,       // callback table: callback key -> Lua function
    kFunctionNamesKey,       // SQL function name -> named anchor
    kCollationNamesKey,      // collation name -> named anchor
    kCollationNeededKey,     // the hook anchors, one per hook ...
    kAuthorizerKey,
    kProgressKey,
    kTraceKey,
    kBusyKey,
    kCommitKey,
    kUpdateKey,              // the hooks of rooksqlite3.ext
    kRollbackKey,
    kWalKey,                 // ... up to the last key
    kConnectionKeyCount,
};
static_assert(sizeof(ConnectionHandle) >= kConnectionKeyCount,
              "connection keys must point inside the handle block");

inline void* connection_key(ConnectionHandle* handle, ConnectionKey key) {
    return reinterpret_cast<char*>(handle) + key;
}

// Sets registry[key] to nil if it holds a value (storing nil under an absent
// key would allocate).
void clear_registry_entry(lua_State* L, void* key);

// Drops a connection's callback machinery: every entry but kSelfKey.
void release_callback_entries(lua_State* L, ConnectionHandle* handle);

// Keeps the connection's block (at stack index `index`) reachable until
// close, under kSelfKey.
void anchor_connection(lua_State* L, ConnectionHandle* handle, int index);

// Drops every entry of the connection, its block's included: after a close
// that succeeded, or an open that made no connection.
void release_connection(lua_State* L, ConnectionHandle* handle);

// A handle block that owns an SQLite object (a statement, the companion
// module's backups and blobs) is anchored in the registry while it does, so
// that the collector never takes a block SQLite's object may still be
// reached through. anchor_block takes a reference to the block at `index`
// (luaL_ref: freed references are reused, so anchoring one block after
// another does not make the registry grow) and returns it; it may raise,
// so call it before SQLite makes the object. release_block drops the
// reference in *anchor and sets it to LUA_NOREF; it cannot raise.
// push_anchored pushes the block of a reference. (Connections are anchored
// under their kSelfKey.)
int anchor_block(lua_State* L, int index);
void release_block(lua_State* L, int* anchor);
void push_anchored(lua_State* L, int anchor);

// Links a statement handle that now holds a statement into its
// connection's list, and unlinks it (before its statement goes).
void link_statement(StatementHandle* handle);
void unlink_statement(StatementHandle* handle);

// The database of a connection whose argument at `index` was checked
// earlier in the same call, checked again before it goes to SQLite. Lua
// runs finalizers at every point where it may collect garbage (most calls
// that allocate), and one of them may have closed the connection since.
// The call is then refused like any call on a closed connection, after
// dropping whatever it stored under the connection's keys meanwhile.
sqlite3* recheck_open_connection(lua_State* L, ConnectionHandle* handle, int index);

// ---------------------------------------------------------------------------
// The module state and the SQL-function calls in progress
// ---------------------------------------------------------------------------

// The role of an SQL-function call; the callback key of its Lua function is
// anchor + kind + 1.
enum CallKind : int { kScalar = 0, kStep = 1, kFinal = 2 };

// One SQL-function call in progress. Records are linked innermost first
// from the module state, so contexts and argument arrays are accepted only
// while their call runs.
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

// ---------------------------------------------------------------------------
// Anchors and installing callbacks (module functions only: these may raise)
// ---------------------------------------------------------------------------

// The user-data pointer handed to SQLite for one registration. Its callback
// keys (anchor + 1..3) name the registration's Lua functions in the
// connection's callback table.
struct CallbackAnchor {
    ConnectionHandle* connection;
};
static_assert(sizeof(CallbackAnchor) > 3, "callback keys must point inside the anchor");

inline void* callback_key(CallbackAnchor* anchor, int k) {
    return reinterpret_cast<char*>(anchor) + k;
}

// Pushes the table under a connection key, creating it when absent.
void get_callback_table(lua_State* L, void* key);

// The hook anchor under a connection key, created when absent.
CallbackAnchor* get_anchor(lua_State* L, ConnectionHandle* handle, ConnectionKey key);

// get_anchor that also leaves the anchor pushed, for an installer to keep
// alive while it stores (see keep_anchor). Called after the installer's
// argument checks: an absent argument would read the pushed anchor.
CallbackAnchor* push_anchor(lua_State* L, ConnectionHandle* handle, ConnectionKey key);

// Drops the hook anchor under a connection key and the Lua function stored
// for it. Only raw reads and stores of nil into existing keys: nothing here
// allocates.
void drop_hook(lua_State* L, ConnectionHandle* handle, ConnectionKey key);

// Makes sure the registry holds `anchor` (pushed at `index`) under the
// connection key, putting it back if a finalizer dropped or replaced it.
void keep_anchor(lua_State* L, ConnectionHandle* handle, ConnectionKey key, int index);

// The anchor of the name at `name_index` in the name table under
// `table_key`, created when absent. The name is used as a raw key.
CallbackAnchor* get_named_anchor(lua_State* L, ConnectionHandle* handle, ConnectionKey table_key,
                                 int name_index);

// callback table[key] = the value at `value_index` (nil removes it); 0
// stores nil.
void store_callback(lua_State* L, ConnectionHandle* handle, void* key, int value_index);

// The stack index of callback argument `arg`, or 0 (nil) when the call was
// given fewer than `arg` arguments (`top`, its stack top on entry): what
// lies at `arg` by the time it is stored is something the call pushed.
inline int given_argument(int arg, int top) {
    return arg <= top ? arg : 0;
}

// Pushes the Lua functions now stored under anchor + 1 .. anchor + count
// (nil for an empty slot), so that an installer whose registration SQLite
// refuses can put them back with restore_callbacks: SQLite keeps calling
// the registration it kept, which must go on finding what it found.
void push_callbacks(lua_State* L, ConnectionHandle* handle, CallbackAnchor* anchor, int count);
void restore_callbacks(lua_State* L, ConnectionHandle* handle, CallbackAnchor* anchor, int count, int first);

// ---------------------------------------------------------------------------
// Calling back (C callbacks: none of these raise)
// ---------------------------------------------------------------------------

// One piece of callback work for the trampoline. The trampoline is a C
// function kept in the registry and pushed once per module call; a C
// callback pushes it, the Lua function and this record, and lua_pcall runs
// it, so everything that can raise (building arguments, the call, reading
// the answer) is protected. lua_cpcall would do the same with a new C
// closure for every call, an allocation per callback that the hot paths
// must not make.
struct ProtectedCall {
    void (*run)(lua_State* L, ProtectedCall* call);
    int answer;
};

// A callback's body: called with the Lua function (or nil, or what its
// caller pushed in its place) at stack index 1, it pushes the arguments, calls the function, converts its answer and
// returns it. What it leaves on the stack are the trampoline's results.
template <class Body>
struct BodyCall : ProtectedCall {
    const Body* body;
    static void thunk(lua_State* L, ProtectedCall* call) {
        call->answer = (*static_cast<BodyCall*>(call)->body)(L);
    }
};

// Pushes the trampoline and the Lua function stored under `key` (nil when
// the slot is empty) onto the stack of the module call in progress, caching
// the callback table and trampoline there on first use. Returns that call's
// state, or null (nothing pushed) when no module call is running.
lua_State* push_callback(ConnectionHandle* handle, void* key);

// Pushes the trampoline and a copy of the value at `index` of the running
// module call's frame (what the row callback of exec needs).
lua_State* push_callback_value(ConnectionHandle* handle, int index);

// Calls the trampoline pushed below its Lua function (or placeholder) with
// a record for `body`, asking for `results` values. Returns lua_pcall's
// status, with the error value on top on a failure; the body's answer goes
// to *answer on success.
template <class Body>
inline int call_trampoline(lua_State* L, ModuleState* state, const Body& body, int results, int* answer) {
    BodyCall<Body> call;
    call.run = BodyCall<Body>::thunk;
    call.answer = *answer;
    call.body = &body;
    state->pending = static_cast<ProtectedCall*>(&call);
    lua_pushlightuserdata(L, static_cast<ProtectedCall*>(&call));
    const int status = lua_pcall(L, 2, results, 0);
    ROOK_ASSERT(status != 0 || state->pending == nullptr);
    state->pending = nullptr;
    if (status == 0) *answer = call.answer;
    return status;
}

// Runs `body` in the trampoline pushed by push_callback or
// push_callback_value. Returns the body's answer, or `on_error` when it
// raised (the error value is dropped). The stack is left as it was before
// the push.
template <class Body>
inline int run_protected(lua_State* L, ModuleState* state, const Body& body, int on_error) {
#if defined(ROOK_CHECKS)
    const int base = lua_gettop(L) - 2;
#endif
    int answer = on_error;
    if (call_trampoline(L, state, body, 0, &answer) != 0) lua_pop(L, 1);
#if defined(ROOK_CHECKS)
    ROOK_ASSERT(lua_gettop(L) == base);
#endif
    return answer;
}

// Whether SQLite allows the connection to be used inside a callback.
enum CallbackUse { kMayUseConnection, kSealsConnection };

// The whole round for a callback registered with `user` (its anchor) whose
// Lua function is under anchor + 1: find it, run `body` protected, answer.
// `on_error` when nothing could run or the function raised. A callback that
// seals the connection refuses statements on it while the function runs.
template <class Body>
inline int call_back(void* user, CallbackUse use, int on_error, const Body& body) {
    auto* anchor = static_cast<CallbackAnchor*>(user);
    ConnectionHandle* handle = anchor->connection;
    const bool was_sealed = handle->sealed;
    handle->sealed = was_sealed || use == kSealsConnection;
    int answer = on_error;
    if (lua_State* L = push_callback(handle, callback_key(anchor, 1))) {
        answer = run_protected(L, handle->module, body, on_error);
    }
    handle->sealed = was_sealed;
    return answer;
}

// Calls the function below `args` arguments for one result and converts it
// with pop_callback_result: the body of the commit, progress, busy and exec
// row callbacks.
int call_for_answer(lua_State* L, int args);

// The SQL-function fast path: pushes only the stored function (or nil), for
// a callback whose arguments cannot raise as they are pushed (light
// userdata and numbers allocate nothing), so that it can lua_pcall the Lua
// function itself without the trampoline.
lua_State* push_stored_function(ConnectionHandle* handle, void* key);

// For a module function that holds an SQLite object no Lua value refers to
// yet: pushes the string inside the trampoline's protected frame. False on a
// memory error, whose error value is then on top of the stack, so that the
// caller can release the object before it raises the error again.
bool push_string_protected(lua_State* L, const char* bytes, size_t length);

// Converts and pops a callback's answer: nil 0, false 0, true 1, a number or
// numeric string its integer conversion, anything else 1.
int pop_callback_result(lua_State* L);

}  // namespace rook
