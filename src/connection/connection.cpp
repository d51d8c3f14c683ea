// Connection functions. Each unwraps its arguments, makes one SQLite call
// and pushes SQLite's answer unchanged; result codes are never raised.
#include "connection/connection.h"

#include <cstring>

#include "core/admission.h"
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

}  // namespace

// open(name) -> code, handle or nil.
int l_open(lua_State* L) {
    size_t length = 0;
    const char* name = luaL_checklstring(L, 1, &length);
    if (std::strlen(name) != length) luaL_argerror(L, 1, messages::kZeroInFileName);
    return open_connection(L, name, kLegacyOpen, nullptr);
}

// The block is created and anchored in the registry before SQLite opens
// anything, so a Lua memory error cannot leak an open connection. An open
// that could wait forever for a shared cache held further up answers
// SQLITE_LOCKED and nil (open_refusal).
int open_connection(lua_State* L, const char* name, int flags, const char* vfs) {
    const int open_flags = flags == kLegacyOpen ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : flags;
    if (const int refused = open_refusal(module_state(L), name, open_flags)) {
        push_code(L, refused);
        lua_pushnil(L);
        return 2;
    }
    auto* handle = static_cast<ConnectionHandle*>(lua_newuserdata(L, sizeof(ConnectionHandle)));
    handle->kind = &kConnectionKind;
    handle->db = nullptr;
    handle->L = nullptr;
    handle->callback_table_index = 0;
    handle->module = module_state(L);
    handle->needed_collation = nullptr;
    handle->stack_ample = 0;
    handle->compiling = 0;
    handle->active = 0;
    handle->between_rows = 0;
    handle->databases = 0;
    handle->sealed = false;
    handle->authorizing = false;
    handle->statements = nullptr;
    handle->dependents = 0;
    handle->held = false;
    handle->shared_cache = false;
    const int block = lua_gettop(L);
    anchor_connection(L, handle, block);

    sqlite3* db = nullptr;
    const int rc = flags == kLegacyOpen ? sqlite3_open(name, &db) : sqlite3_open_v2(name, &db, flags, vfs);
    handle->db = db;
    if (rc == SQLITE_OK) refuse_tokenizer_pointers(db);
    if (db != nullptr) configure_limits(handle);
    if (rc == SQLITE_OK) learn_shared_cache(handle, name, open_flags, vfs);
    if (db == nullptr) release_connection(L, handle);
    push_code(L, rc);
    if (db != nullptr) {
        lua_pushvalue(L, block);
    } else {
        lua_pushnil(L);
    }
    return 2;
}

// close(handle) -> code. A second close of a closed handle returns 0. A
// close refused (close_refusal: SQLITE_BUSY inside one of the connection's
// own callbacks, SQLITE_LOCKED while its shared cache may be held), or one
// that SQLite refuses, leaves the connection and all its registry entries
// as they were.
int l_close(lua_State* L) {
    auto* handle = check_block<ConnectionHandle>(L, 1, kConnectionKind);
    if (handle->db == nullptr) {
        push_code(L, SQLITE_OK);
        return 1;
    }
    if (const int refused = close_refusal(handle)) {
        push_code(L, refused);
        return 1;
    }
    const int rc = sqlite3_close(handle->db);
    if (rc == SQLITE_OK) {
        handle->db = nullptr;
        release_connection(L, handle);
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
