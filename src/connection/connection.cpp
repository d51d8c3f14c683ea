// Connection functions. Each unwraps its arguments, makes one SQLite call
// and pushes SQLite's answer unchanged; result codes are never raised.
#include "connection/connection.h"

#include <cstring>

#include "core/registry.h"

namespace rook {
namespace {

void refuse_tokenizer_pointer(sqlite3_context* context, int, sqlite3_value**) {
    sqlite3_result_error(context, messages::kTokenizerPointer, -1);
}

// The two-argument form of fts3_tokenizer() takes a raw C pointer from SQL
// and makes every later FTS3 table call through it: a way to make SQLite
// jump to any address. No Lua code can use it. SQLite's standard build
// leaves the form off for literal arguments, but a pointer bound as a
// parameter (bind_blob) still works, so a two-argument fts3_tokenizer that
// fails takes the place of FTS3's, before any SQL can run. The one-argument
// form, which reads, stays.
//
// Some builds of SQLite also let the C interface load extensions on every
// new connection; SQLite's standard build does not, and neither does the
// module: the companion's load_extension works only on a connection whose
// program turned that on (db_config).
void refuse_tokenizer_pointers(sqlite3* db) {
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, static_cast<int*>(nullptr));
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, static_cast<int*>(nullptr));
    sqlite3_create_function(db, "fts3_tokenizer", 2, SQLITE_UTF8, nullptr, refuse_tokenizer_pointer, nullptr,
                            nullptr);
}

// The value of a hexadecimal digit, or -1.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Whether [begin, end) equals `word` once SQLite's %HH escapes are decoded.
bool decoded_equals(const char* begin, const char* end, const char* word) {
    for (const char* p = begin; p < end; ++word) {
        char c = *p++;
        if (c == '%' && end - p >= 2 && hex_digit(p[0]) >= 0 && hex_digit(p[1]) >= 0) {
            c = static_cast<char>(hex_digit(p[0]) * 16 + hex_digit(p[1]));
            p += 2;
        }
        if (*word == '\0' || c != *word) return false;
    }
    return *word == '\0';
}

// Whether an open text asks SQLite for a shared cache: a "file:" URI whose
// query sets cache=shared (the last "cache" parameter counts, as in SQLite).
// Read the way SQLite reads it, so that escapes cannot hide the request.
bool asks_for_shared_cache(const char* name) {
    if (sqlite3_strnicmp(name, "file:", 5) != 0) return false;
    const char* query = std::strchr(name, '?');
    if (query == nullptr) return false;
    bool shared = false;
    for (const char* p = query + 1; *p != '\0' && *p != '#';) {
        const char* end = p;
        while (*end != '\0' && *end != '#' && *end != '&') ++end;
        const char* equals = p;
        while (equals < end && *equals != '=') ++equals;
        if (decoded_equals(p, equals, "cache")) {
            shared = equals < end && decoded_equals(equals + 1, end, "shared");
        }
        p = *end == '&' ? end + 1 : end;
    }
    return shared;
}

}  // namespace

// open(name) -> code, handle or nil.
int l_open(lua_State* L) {
    size_t length = 0;
    const char* name = luaL_checklstring(L, 1, &length);
    if (std::strlen(name) != length) luaL_argerror(L, 1, messages::kZeroInFileName);
    return open_connection(L, name, kLegacyOpen, nullptr);
}

// The block is created and anchored in the registry before SQLite opens
// anything, so a Lua memory error cannot leak an open connection.
int open_connection(lua_State* L, const char* name, int flags, const char* vfs) {
    auto* handle = static_cast<ConnectionHandle*>(lua_newuserdata(L, sizeof(ConnectionHandle)));
    handle->kind = &kConnectionKind;
    handle->db = nullptr;
    handle->L = nullptr;
    handle->callback_table_index = 0;
    handle->module = module_state(L);
    handle->needed_collation = nullptr;
    handle->stack_reserve = 0;
    handle->compiling = 0;
    handle->active = 0;
    handle->sealed = false;
    handle->authorizing = false;
    handle->statements = nullptr;
    handle->dependents = 0;
    handle->held = false;
    handle->shared_cache =
        asks_for_shared_cache(name) || (flags != kLegacyOpen && (flags & SQLITE_OPEN_SHAREDCACHE) != 0);
    const int block = lua_gettop(L);
    lua_pushlightuserdata(L, connection_key(handle, kSelfKey));
    lua_pushvalue(L, block);
    lua_rawset(L, LUA_REGISTRYINDEX);

    sqlite3* db = nullptr;
    const int rc = flags == kLegacyOpen ? sqlite3_open(name, &db) : sqlite3_open_v2(name, &db, flags, vfs);
    if (rc == SQLITE_OK) refuse_tokenizer_pointers(db);
    if (db != nullptr) handle->stack_reserve = stack_reserve_for(db);
    handle->db = db;
    if (db == nullptr) clear_registry_entry(L, connection_key(handle, kSelfKey));
    push_code(L, rc);
    if (db != nullptr) {
        lua_pushvalue(L, block);
    } else {
        lua_pushnil(L);
    }
    return 2;
}

// close(handle) -> code. A second close of a closed handle returns 0. A
// close from inside one of the connection's own callbacks is refused with
// SQLITE_BUSY, as is any close SQLite refuses; the connection and all its
// registry entries then stay as they were.
int l_close(lua_State* L) {
    auto* handle = check_block<ConnectionHandle>(L, 1, kConnectionKind);
    if (handle->db == nullptr) {
        push_code(L, SQLITE_OK);
        return 1;
    }
    if (handle->L != nullptr || handle->dependents > 0) {
        push_code(L, SQLITE_BUSY);
        return 1;
    }
    // Closing takes the shared cache's mutex, which a call on another
    // connection of the cache may be holding further up the stack.
    if (handle->shared_cache && handle->module->shared_active > 0) {
        push_code(L, SQLITE_LOCKED);
        return 1;
    }
    const int rc = sqlite3_close(handle->db);
    if (rc == SQLITE_OK) {
        handle->db = nullptr;
        release_callback_entries(L, handle);
        clear_registry_entry(L, connection_key(handle, kSelfKey));
    }
    push_code(L, rc);
    return 1;
}

int l_errcode(lua_State* L) {
    push_code(L, sqlite3_errcode(check_open_db(L, 1)));
    return 1;
}

// The message is copied out before Lua makes the string: a finalizer run
// meanwhile may replace it or close the connection (then it reads as "").
int l_errmsg(lua_State* L) {
    const ConnectionHandle* handle = check_open_connection(L, 1);
    push_sqlite_bytes(L, [handle] { return c_string(handle->db ? sqlite3_errmsg(handle->db) : nullptr); });
    return 1;
}

int l_changes(lua_State* L) {
    compat::push_int(L, sqlite3_changes(check_open_db(L, 1)));
    return 1;
}

int l_total_changes(lua_State* L) {
    compat::push_int(L, sqlite3_total_changes(check_open_db(L, 1)));
    return 1;
}

int l_last_insert_rowid(lua_State* L) {
    push_int64(L, sqlite3_last_insert_rowid(check_open_db(L, 1)));
    return 1;
}

int l_interrupt(lua_State* L) {
    sqlite3_interrupt(check_open_db(L, 1));
    return 0;
}

int l_complete(lua_State* L) {
    lua_pushboolean(L, sqlite3_complete(luaL_checklstring(L, 1, nullptr)) != 0);
    return 1;
}

int l_libversion(lua_State* L) {
    lua_pushstring(L, sqlite3_libversion());
    return 1;
}

}  // namespace rook
