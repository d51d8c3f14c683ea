// What every function of the companion module rooksqlite3.ext builds on:
// the module it reaches through the interface record, the one gate through
// which it enters SQLite, the checks of the module's handles, the rules of
// its own handle kinds, and the callback primitive.
//
// The companion is a second shared library. It compiles the module's
// headers for their layouts and pure helpers, and takes every routine that
// reads or changes the module's state from the record (core/interface.h):
// calling a routine of the module's sources directly would not link (the
// linkage test holds the companion to that).
#pragma once

#include "core/interface.h"

namespace rook {
namespace ext {

// The module's routines, for the function running on L (whose upvalue 1
// is the module state, as for the module's own functions) or for the
// connection a callback belongs to.
inline const ModuleInterface& module_of(lua_State* L) {
    return *module_state(L)->interface;
}

inline const ModuleInterface& module_of(const ConnectionHandle* handle) {
    return *handle->module->interface;
}

// ---------------------------------------------------------------------------
// The module's handles, with the module's own checks
// ---------------------------------------------------------------------------

// An open connection at `index`; the module's argument errors otherwise.
inline ConnectionHandle* connection_arg(lua_State* L, int index) {
    return module_of(L).check_open_connection(L, index);
}

inline StatementHandle* statement_arg(lua_State* L, int index) {
    return module_of(L).check_statement(L, index);
}

// The statement to hand SQLite, or null (none, finalized, or running
// further up the stack): the module's rule for every statement function.
inline sqlite3_stmt* stmt_arg(lua_State* L, int index) {
    return statement_of(statement_arg(L, index));
}

[[noreturn]] inline void raise(lua_State* L, const char* message) {
    module_of(L).raise_error(L, message);
    __builtin_unreachable();
}

// An optional name argument (a schema, a VFS, an entry point): nil or
// absent gives null; a zero byte inside raises.
const char* optional_name(lua_State* L, int index);

// A required name argument: a string (or number) without a zero byte.
const char* name_arg(lua_State* L, int index, const char* zero_message);

// ---------------------------------------------------------------------------
// Entering SQLite: the one gate
// ---------------------------------------------------------------------------

// Every call of the companion that runs SQLite's engine on a connection (it
// may call back, wait for a lock or take a shared cache's mutex) goes
// through run_sqlite: the module's guards (core/admission.h) decide whether
// it may (admit: a sealed connection answers SQLITE_MISUSE, a shared cache
// held further up SQLITE_LOCKED; too deep a nesting or too little C stack
// raises), and the
// call is recorded in the connection while it runs, so that the callbacks
// SQLite makes meanwhile find this call's Lua state. `call` makes the
// SQLite call and must not raise.
template <class Call>
inline int run_sqlite(lua_State* L, ConnectionHandle* handle, Call call) {
    const ModuleInterface& m = module_of(handle);
    int rc = m.admit(L, handle, nullptr, nullptr);
    if (rc != SQLITE_OK) return rc;
    const CallRecord saved = m.enter_connection(L, handle);
    rc = call();
    m.leave_connection(handle, saved);
    return rc;
}

// A call that changes the connection without running SQLite's engine (a
// limit, a setting) only asks: SQLITE_OK, or the code to answer instead.
inline int may_change(lua_State* L, const ConnectionHandle* handle) {
    return module_of(handle).admit(L, handle, nullptr, nullptr);
}

// ---------------------------------------------------------------------------
// The companion's own handle kinds (backups, blobs)
// ---------------------------------------------------------------------------

// The rules every such kind follows, so that its handles are as safe as the
// module's:
// 1. Its block starts with `const HandleKind* kind`, pointing at the kind's
//    ExtKind below (a constant of the companion), and is checked with
//    check_block, which takes a block of that size and marker only.
// 2. The SQLite object lives in the block's field `object`, null once the
//    handle is closed. Every function but the kind's close takes the handle
//    through check_live, which refuses a closed one with the kind's
//    "<kind> is closed" argument error; its close answers SQLITE_OK for a
//    closed handle.
// 3. The block is anchored (anchor_block, whose reference it keeps in a
//    field `anchor`) before SQLite makes the object, and released
//    (release_block) when the object is gone, so that the collector never
//    takes it while SQLite's object may still be reached.
// 4. While open it counts in `dependents` of every connection it uses:
//    that connection's close answers SQLITE_BUSY and closes nothing until
//    the handle is closed. The connection's handle is anchored until its
//    close, so it cannot be collected under the object either.
// 5. Every call into SQLite on it goes through run_sqlite on its
//    connection (each of them, for an object that uses two).
struct ExtKind {
    HandleKind kind;     // first: the marker points here
    const char* closed;  // the argument error for a closed handle
};

template <class Block>
inline Block* check_live(lua_State* L, int index, const ExtKind& kind) {
    Block* block = check_block<Block>(L, index, kind.kind);
    if (block->object == nullptr) luaL_argerror(L, index, kind.closed);
    return block;
}

// ---------------------------------------------------------------------------
// Calling back
// ---------------------------------------------------------------------------

// The module's callback round for a callback registered with `user` (its
// anchor) whose Lua function is under anchor + 1: the function runs
// protected through the module's trampoline, `on_error` is the answer when
// nothing could run or it raised.
template <class Body>
inline int callback_round(void* user, CallbackUse use, int on_error, const Body& body) {
    const ModuleInterface& m = module_of(static_cast<CallbackAnchor*>(user)->connection);
    const ErasedBody erased{[](lua_State* L, const void* data) { return (*static_cast<const Body*>(data))(L); },
                            &body};
    return m.call_back(user, use, on_error, erased);
}

}  // namespace ext
}  // namespace rook
