// serialize and deserialize: a database of a connection to and from a Lua
// string, in SQLite's file format.
//
// Both run statements of SQLite's own on the connection (deserialize
// attaches the new in-memory database in place of the old one), so they go
// through the guards and keep the connection sealed meanwhile (run_sealed).
#include <cstring>

#include "ext/handles.h"

namespace rook {
namespace ext {

// serialize(db, schema) -> code, the bytes or nil. The schema is "main"
// when nil or absent; a schema the connection has not made yet (an unused
// temp) serializes as the empty string. SQLITE_ERROR for no such schema,
// SQLITE_NOMEM when no copy could be made, or the code SQLite's reading
// answered (SQLITE_BUSY for a database locked by another).
int l_serialize(lua_State* L) {
    ConnectionHandle* handle = connection_arg(L, 1);
    const char* schema = schema_arg(L, 2);
    unsigned char* data = nullptr;
    sqlite3_int64 size = 0;
    const int rc = run_sealed(L, handle, [&] {
        sqlite3* db = handle->db;
        if (!has_main(db)) return SQLITE_MISUSE;
        if (sqlite3_txn_state(db, schema) < 0) return SQLITE_ERROR;
        // A schema without a b-tree yet has no pages.
        if (sqlite3_db_readonly(db, schema) < 0) return SQLITE_OK;
        size = -1;
        data = sqlite3_serialize(db, schema, &size, 0);
        if (data != nullptr || size == 0) return SQLITE_OK;
        if (size > 0) return SQLITE_NOMEM;
        const int code = sqlite3_errcode(db);
        return code != SQLITE_OK ? code : SQLITE_ERROR;
    });
    push_code(L, rc);
    if (rc != SQLITE_OK) {
        lua_pushnil(L);
    } else if (data == nullptr) {
        lua_pushlstring(L, "", 0);
    } else if (!module_of(L).push_string_protected(L, reinterpret_cast<const char*>(data),
                                                   static_cast<size_t>(size))) {
        sqlite3_free(data);
        lua_error(L);
    } else {
        sqlite3_free(data);
    }
    return 2;
}

namespace {

// Whether a statement of the connection is running or the schema is in a
// transaction. SQLite documents that it refuses to deserialize then, but
// 3.40 does not: it drops the database from under the running statement,
// which answers SQLITE_CORRUPT, and leaks the old database's pages.
bool reading(sqlite3* db, const char* schema) {
    for (sqlite3_stmt* stmt = sqlite3_next_stmt(db, nullptr); stmt != nullptr; stmt = sqlite3_next_stmt(db, stmt)) {
        if (sqlite3_stmt_busy(stmt)) return true;
    }
    return sqlite3_txn_state(db, schema) > SQLITE_TXN_NONE;
}

}  // namespace

// deserialize(db, schema, bytes, readonly) -> code. The connection drops
// the schema's database and reopens it in memory from a copy of the bytes,
// which SQLite owns, grows as the database grows and frees when it drops
// the database; `readonly` (on/off) refuses writes. SQLite reads the bytes
// only when they are used: garbage answers SQLITE_NOTADB at the first
// statement. SQLITE_ERROR for temp or no such schema; SQLITE_BUSY while a
// statement of the connection runs or the schema is in a transaction, while
// a backup or blob of the companion uses the connection, and while a call
// runs SQLite on it further up (in one of its callbacks), as close is
// refused there.
int l_deserialize(lua_State* L) {
    ConnectionHandle* handle = connection_arg(L, 1);
    const char* schema = schema_arg(L, 2);
    size_t length = 0;
    const char* bytes = check_bytes(L, 3, &length);
    const unsigned flags = SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE |
                           (switch_arg(L, 4) ? SQLITE_DESERIALIZE_READONLY : 0);
    // Turning a number into text may run a finalizer.
    module_of(L).recheck_open_connection(L, handle, 1);
    int rc = module_of(L).admit(L, handle, nullptr, nullptr);
    if (rc == SQLITE_OK && (handle->L != nullptr || handle->dependents > 0)) rc = SQLITE_BUSY;
    if (rc == SQLITE_OK) {
        rc = run_sealed(L, handle, nullptr, [&] {
            sqlite3* db = handle->db;
            if (!has_main(db)) return SQLITE_MISUSE;
            if (reading(db, schema)) return SQLITE_BUSY;
            // SQLite frees the copy when the deserialization fails, too.
            const size_t room = length > 0 ? length : 1;
            auto* copy = static_cast<unsigned char*>(sqlite3_malloc64(room));
            if (copy == nullptr) return SQLITE_NOMEM;
            std::memcpy(copy, bytes, length);
            return sqlite3_deserialize(handle->db, schema, copy, static_cast<sqlite3_int64>(length),
                                       static_cast<sqlite3_int64>(room), flags);
        });
    }
    push_code(L, rc);
    return 1;
}

}  // namespace ext
}  // namespace rook
