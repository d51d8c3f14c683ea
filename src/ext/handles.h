// What the companion's backup and blob handles share: their arguments, and
// the way their calls take SQLite into the connections they use.
#pragma once

#include "ext/ext.h"

namespace rook {
namespace ext {

// An on/off argument that mirrors an int flag of SQLite: nil, absent, false
// and 0 are off; true and any other number on.
inline bool switch_arg(lua_State* L, int index) {
    switch (lua_type(L, index)) {
        case LUA_TNONE:
        case LUA_TNIL:
            return false;
        case LUA_TBOOLEAN:
            return lua_toboolean(L, index) != 0;
        default:
            return check_int(L, index) != 0;
    }
}

// A 64-bit integer argument (a row id): a Lua integer, or a string that
// reads as one, exactly (from 5.3); any other number truncated toward
// zero, NaN and magnitudes of 2^63 or more giving 0.
inline sqlite3_int64 check_int64(lua_State* L, int index) {
    int64_t integer = 0;
    if (compat::to_integer_reading(L, index, &integer)) return integer;
    const lua_Number n = luaL_checknumber(L, index);
    if (!(n > -9223372036854775808.0 && n < 9223372036854775808.0)) return 0;
    return static_cast<sqlite3_int64>(n);
}

// Whether SQLite may be given the connection: a connection whose open
// failed has no main database, and SQLite refuses it only where it checks
// its arguments (prepare does; blob_open, backup_init and deserialize do
// only in builds with API armour, and would follow a null pointer). The
// companion's calls answer SQLITE_MISUSE for it, as armoured SQLite does.
inline bool has_main(sqlite3* db) {
    return sqlite3_db_filename(db, "main") != nullptr;
}

// A schema name argument: nil or absent is "main".
inline const char* schema_arg(lua_State* L, int index) {
    const char* name = optional_name(L, index);
    return name ? name : "main";
}

// Makes the SQLite call `call` on connections that were admitted (admit or
// admit_holder) since the last allocation: each is entered, as run_sqlite
// does, and sealed while SQLite works. Some of these calls run statements
// of SQLite's own on the connection (serialize, deserialize, opening a
// blob), or hold its b-tree half-way through a change (a backup's step);
// the callbacks SQLite makes meanwhile (a trace, a busy handler) run, but
// any module call they make on either connection is refused as inside a
// callback that seals it. `second` is null for a call on one connection.
template <class Call>
inline int run_sealed(lua_State* L, ConnectionHandle* first, ConnectionHandle* second, Call call) {
    const ModuleInterface& m = module_of(first);
    const CallRecord saved_first = m.enter_connection(L, first);
    first->sealed = true;
    CallRecord saved_second{nullptr, 0};
    if (second != nullptr) {
        saved_second = m.enter_connection(L, second);
        second->sealed = true;
    }
    const int rc = call();
    if (second != nullptr) {
        second->sealed = false;
        m.leave_connection(second, saved_second);
    }
    first->sealed = false;
    m.leave_connection(first, saved_first);
    return rc;
}

// run_sealed on one connection, once the module's guards admit the call.
template <class Call>
inline int run_sealed(lua_State* L, ConnectionHandle* handle, Call call) {
    const int rc = module_of(handle).admit(L, handle, nullptr, nullptr);
    if (rc != SQLITE_OK) return rc;
    return run_sealed(L, handle, nullptr, call);
}

}  // namespace ext
}  // namespace rook
