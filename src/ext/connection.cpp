// The companion's connection functions: open with flags and a VFS,
// connection facts, errors, limits, settings and loading extensions.
#include <cstring>

#include "ext/ext.h"

namespace rook {
namespace ext {

const char* optional_name(lua_State* L, int index) {
    if (lua_isnoneornil(L, index)) return nullptr;
    return name_arg(L, index, messages::kZeroInName);
}

const char* name_arg(lua_State* L, int index, const char* zero_message) {
    size_t length = 0;
    const char* name = luaL_checklstring(L, index, &length);
    if (std::strlen(name) != length) luaL_argerror(L, index, zero_message);
    return name;
}

namespace {

// The open connection at argument 1 once the other arguments were read:
// converting them may have run a finalizer that closed it.
sqlite3* db_now(lua_State* L, ConnectionHandle* handle) {
    return module_of(L).recheck_open_connection(L, handle, 1);
}

// Pushes a text SQLite owns, or nil when it gives none.
template <class Fetch>
void push_text_or_nil(lua_State* L, Fetch fetch) {
    if (fetch().data == nullptr) {
        lua_pushnil(L);
    } else {
        push_sqlite_bytes(L, fetch);
    }
}

// The flags open_v2 takes: one of the three access modes SQLite defines,
// with any of the documented options. Others are undefined behaviour in
// SQLite, and refused.
constexpr int kOpenOptions = SQLITE_OPEN_URI | SQLITE_OPEN_MEMORY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_FULLMUTEX |
                             SQLITE_OPEN_SHAREDCACHE | SQLITE_OPEN_PRIVATECACHE | SQLITE_OPEN_NOFOLLOW |
                             SQLITE_OPEN_EXRESCODE;
constexpr int kAccessModes = SQLITE_OPEN_READONLY | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

bool valid_open_flags(int flags) {
    const int mode = flags & kAccessModes;
    if (mode != SQLITE_OPEN_READONLY && mode != SQLITE_OPEN_READWRITE &&
        mode != (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) {
        return false;
    }
    if ((flags & SQLITE_OPEN_NOMUTEX) != 0 && (flags & SQLITE_OPEN_FULLMUTEX) != 0) return false;
    if ((flags & SQLITE_OPEN_SHAREDCACHE) != 0 && (flags & SQLITE_OPEN_PRIVATECACHE) != 0) return false;
    return (flags & ~(kAccessModes | kOpenOptions)) == 0;
}

// A setting argument: nil, absent or a negative number asks (-1), false
// and true are 0 and 1, another number its integer conversion.
int setting_arg(lua_State* L, int index) {
    switch (lua_type(L, index)) {
        case LUA_TNONE:
        case LUA_TNIL:
            return -1;
        case LUA_TBOOLEAN:
            return lua_toboolean(L, index);
        default: {
            const int value = check_int(L, index);
            return value < 0 ? -1 : value;
        }
    }
}

}  // namespace

// --- Connections -------------------------------------------------------------

// open_v2(name, flags, vfs) -> code, handle or nil
int l_open_v2(lua_State* L) {
    const char* name = name_arg(L, 1, messages::kZeroInFileName);
    const int flags = lua_isnoneornil(L, 2) ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : check_int(L, 2);
    const char* vfs = optional_name(L, 3);
    if (!valid_open_flags(flags)) luaL_argerror(L, 2, messages::kOpenFlags);
    return module_of(L).open_connection(L, name, flags, vfs);
}

// db_filename(db, schema) -> file name, "" for a temporary or in-memory
// database, nil for no such schema
int l_db_filename(lua_State* L) {
    ConnectionHandle* handle = connection_arg(L, 1);
    const char* schema = optional_name(L, 2);
    db_now(L, handle);
    // The schema name lives in the argument, which stays on the stack.
    push_text_or_nil(L, [handle, schema] {
        return c_string(handle->db ? sqlite3_db_filename(handle->db, schema ? schema : "main") : nullptr);
    });
    return 1;
}

// db_readonly(db, schema) -> 1, 0, or -1 for no such schema
int l_db_readonly(lua_State* L) {
    ConnectionHandle* handle = connection_arg(L, 1);
    const char* schema = optional_name(L, 2);
    compat::push_int(L, sqlite3_db_readonly(db_now(L, handle), schema ? schema : "main"));
    return 1;
}

int l_get_autocommit(lua_State* L) {
    lua_pushboolean(L, sqlite3_get_autocommit(connection_arg(L, 1)->db) != 0);
    return 1;
}

// txn_state(db, schema) -> 0, 1, 2 (the highest over every schema when
// none is named), -1 for no such schema
int l_txn_state(lua_State* L) {
    ConnectionHandle* handle = connection_arg(L, 1);
    const char* schema = optional_name(L, 2);
    compat::push_int(L, sqlite3_txn_state(db_now(L, handle), schema));
    return 1;
}

int l_changes64(lua_State* L) {
    push_int64(L, sqlite3_changes64(connection_arg(L, 1)->db));
    return 1;
}

int l_total_changes64(lua_State* L) {
    push_int64(L, sqlite3_total_changes64(connection_arg(L, 1)->db));
    return 1;
}

// db_status(db, op, reset) -> code, current, highwater. Some counters look
// into the shared cache, so it goes through the gate.
int l_db_status(lua_State* L) {
    ConnectionHandle* handle = connection_arg(L, 1);
    const int op = check_int(L, 2);
    const int reset = lua_toboolean(L, 3);
    int current = 0;
    int highwater = 0;
    const int rc = run_sqlite(L, handle, [&] { return sqlite3_db_status(handle->db, op, &current, &highwater, reset); });
    push_code(L, rc);
    compat::push_int(L, current);
    compat::push_int(L, highwater);
    return 3;
}

int l_db_cacheflush(lua_State* L) {
    ConnectionHandle* handle = connection_arg(L, 1);
    push_code(L, run_sqlite(L, handle, [handle] { return sqlite3_db_cacheflush(handle->db); }));
    return 1;
}

int l_db_release_memory(lua_State* L) {
    ConnectionHandle* handle = connection_arg(L, 1);
    push_code(L, run_sqlite(L, handle, [handle] { return sqlite3_db_release_memory(handle->db); }));
    return 1;
}

// next_stmt(db, stmt) -> the connection's statement handle after `stmt`
// (the newest with none), or nil. Only handles that hold a statement are
// listed; a finalized handle has none after it.
int l_next_stmt(lua_State* L) {
    ConnectionHandle* handle = module_of(L).check_connection(L, 1);
    const StatementHandle* next = nullptr;
    if (lua_isnoneornil(L, 2)) {
        next = handle->statements;
    } else {
        const StatementHandle* current = statement_arg(L, 2);
        if (current->connection != handle) luaL_argerror(L, 2, messages::kOtherConnection);
        next = current->stmt != nullptr ? current->older : nullptr;
    }
    if (next == nullptr) {
        lua_pushnil(L);
        return 1;
    }
    // Every listed block is anchored.
    module_of(L).push_anchored(L, next->anchor);
    return 1;
}

// --- Errors ----------------------------------------------------------------------

int l_extended_errcode(lua_State* L) {
    push_code(L, sqlite3_extended_errcode(connection_arg(L, 1)->db));
    return 1;
}

// extended_result_codes(db, on) -> code
int l_extended_result_codes(lua_State* L) {
    ConnectionHandle* handle = connection_arg(L, 1);
    push_code(L, sqlite3_extended_result_codes(handle->db, lua_toboolean(L, 2)));
    return 1;
}

int l_errstr(lua_State* L) {
    lua_pushstring(L, sqlite3_errstr(check_int(L, 1)));
    return 1;
}

int l_error_offset(lua_State* L) {
    compat::push_int(L, sqlite3_error_offset(connection_arg(L, 1)->db));
    return 1;
}

// --- Limits and settings -----------------------------------------------------------

// limit(db, id, value) -> the limit before. A negative or absent value only
// reads it. The module's guards read the limits that size the C stack a
// call needs at every call, so a change between calls is safe; a change
// from inside a call on the connection raises (see setting_change_refused),
// and so does lowering the length limit while the connection has
// statements (see length_lowering_refused).
int l_limit(lua_State* L) {
    ConnectionHandle* handle = connection_arg(L, 1);
    const int id = check_int(L, 2);
    const int value = lua_isnoneornil(L, 3) ? -1 : check_int(L, 3);
    if (value >= 0 && setting_change_refused(handle)) raise(L, messages::kSettingChanged);
    if (length_lowering_refused(handle->db, id, value)) raise(L, messages::kLengthLowered);
    compat::push_int(L, sqlite3_limit(handle->db, id, value));
    return 1;
}

namespace {

// The db_config options that take an int and an int*: any other would be
// called with the wrong arguments.
bool on_off_option(int op) {
    switch (op) {
        case SQLITE_DBCONFIG_ENABLE_FKEY:
        case SQLITE_DBCONFIG_ENABLE_TRIGGER:
        case SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER:
        case SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION:
        case SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE:
        case SQLITE_DBCONFIG_ENABLE_QPSG:
        case SQLITE_DBCONFIG_TRIGGER_EQP:
        case SQLITE_DBCONFIG_RESET_DATABASE:
        case SQLITE_DBCONFIG_DEFENSIVE:
        case SQLITE_DBCONFIG_WRITABLE_SCHEMA:
        case SQLITE_DBCONFIG_LEGACY_ALTER_TABLE:
        case SQLITE_DBCONFIG_DQS_DML:
        case SQLITE_DBCONFIG_DQS_DDL:
        case SQLITE_DBCONFIG_ENABLE_VIEW:
        case SQLITE_DBCONFIG_LEGACY_FILE_FORMAT:
        case SQLITE_DBCONFIG_TRUSTED_SCHEMA:
            return true;
        default:
            return false;
    }
}

}  // namespace

// db_config(db, op, value) -> code, the setting now (0 or 1). Without a
// value it only reads. SQLITE_MISUSE, changing nothing: for an option that
// is not an on/off one; for a change from inside a call on the connection
// (see setting_change_refused); and for turning on the
// two-argument fts3_tokenizer(), which open keeps off on every connection.
int l_db_config(lua_State* L) {
    ConnectionHandle* handle = connection_arg(L, 1);
    const int op = check_int(L, 2);
    int value = setting_arg(L, 3);
    int rc = SQLITE_OK;
    if (!on_off_option(op)) {
        push_code(L, SQLITE_MISUSE);
        lua_pushnil(L);
        return 2;
    }
    if (value >= 0 && op == SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER && value != 0) rc = SQLITE_MISUSE;
    if (value >= 0 && rc == SQLITE_OK && setting_change_refused(handle)) rc = SQLITE_MISUSE;
    if (value >= 0 && rc == SQLITE_OK) rc = may_change(L, handle);
    if (rc != SQLITE_OK) value = -1;
    int now = 0;
    const int config = sqlite3_db_config(handle->db, op, value, &now);
    push_code(L, rc != SQLITE_OK ? rc : config);
    compat::push_int(L, now);
    return 2;
}

// load_extension(db, file, entry) -> code, SQLite's message or nil. SQLite
// refuses unless the connection's ENABLE_LOAD_EXTENSION setting is on,
// which only db_config turns on (for this call, not for SQL's
// load_extension()). The extension's initialization may run SQL, so the
// call goes through the gate.
int l_load_extension(lua_State* L) {
    ConnectionHandle* handle = connection_arg(L, 1);
    const char* file = name_arg(L, 2, messages::kZeroInFileName);
    const char* entry = optional_name(L, 3);
    db_now(L, handle);
    char* message = nullptr;
    const int rc = run_sqlite(L, handle, [&] { return sqlite3_load_extension(handle->db, file, entry, &message); });
    push_code(L, rc);
    if (message == nullptr) {
        lua_pushnil(L);
    } else if (!module_of(L).push_string_protected(L, message, std::strlen(message))) {
        sqlite3_free(message);
        lua_error(L);
    } else {
        sqlite3_free(message);
    }
    return 2;
}

}  // namespace ext
}  // namespace rook
