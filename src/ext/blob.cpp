// Incremental blob I/O: a blob handle reads and writes one TEXT or BLOB
// value of a row in place, at any offset, without reading it whole.
//
// The handle follows the rules of the companion's kinds (ext/ext.h): it is
// anchored while SQLite's blob lives and counts in `dependents` of its
// connection, whose close answers SQLITE_BUSY until the blob is closed.
// Every call on it goes through the connection's guards and marks the blob
// as running, so that no callback SQLite makes meanwhile reaches the blob
// that is at work.
#include <climits>

#include "ext/handles.h"

namespace rook {
namespace ext {
namespace {

struct BlobHandle {
    const HandleKind* kind;
    sqlite3_blob* object;  // null once closed
    ConnectionHandle* connection;
    int anchor;    // the block's reference while `object` lives
    bool running;  // a call of this blob is inside SQLite
};

const ExtKind kBlobKind{{messages::kExpectedBlob}, messages::kBlobClosed};

BlobHandle* blob_arg(lua_State* L, int index) {
    return check_live<BlobHandle>(L, index, kBlobKind);
}

// Makes one SQLite call on the blob once its connection's guards admit it,
// with the blob marked as running; SQLITE_MISUSE while it runs already.
template <class Call>
int call_blob(lua_State* L, BlobHandle* blob, Call call) {
    if (blob->running) return SQLITE_MISUSE;
    blob->running = true;
    const int rc = run_sealed(L, blob->connection, call);
    blob->running = false;
    return rc;
}

// An offset or length argument, `absent` when nil or none.
int int_arg(lua_State* L, int index, int absent) {
    return lua_isnoneornil(L, index) ? absent : check_int(L, index);
}

}  // namespace

// blob_open(db, schema, table, column, rowid, writable) -> code, blob or
// nil. The schema is "main" when nil or absent; `writable` is on/off.
int l_blob_open(lua_State* L) {
    const ModuleInterface& m = module_of(L);
    ConnectionHandle* connection = connection_arg(L, 1);
    const char* schema = schema_arg(L, 2);
    const char* table = name_arg(L, 3, messages::kZeroInName);
    const char* column = name_arg(L, 4, messages::kZeroInName);
    const sqlite3_int64 rowid = check_int64(L, 5);
    const int flags = switch_arg(L, 6) ? 1 : 0;

    auto* blob = static_cast<BlobHandle*>(lua_newuserdata(L, sizeof(BlobHandle)));
    blob->kind = &kBlobKind.kind;
    blob->object = nullptr;
    blob->connection = connection;
    blob->anchor = LUA_NOREF;
    blob->running = false;
    const int block = lua_gettop(L);
    m.recheck_open_connection(L, connection, 1);

    int rc = m.admit(L, connection, nullptr, nullptr);
    sqlite3_blob* object = nullptr;
    if (rc == SQLITE_OK) {
        // Anchored before SQLite makes the blob. The allocation may run a
        // finalizer, which may close the connection or start a backup into
        // it: both are looked at again.
        blob->anchor = m.anchor_block(L, block);
        if (connection->db == nullptr) m.release_block(L, &blob->anchor);
        m.recheck_open_connection(L, connection, 1);
        if (connection->held) rc = SQLITE_LOCKED;
    }
    if (rc == SQLITE_OK) {
        rc = run_sealed(L, connection, nullptr, [&] {
            if (!has_main(connection->db)) return SQLITE_MISUSE;
            const int code = sqlite3_blob_open(connection->db, schema, table, column, rowid, flags, &object);
            // SQLite leaves no blob on failure, but for a misuse, where it
            // leaves the pointer as it was (null).
            if (code != SQLITE_OK && object != nullptr) {
                sqlite3_blob_close(object);
                object = nullptr;
            }
            return code;
        });
    }
    if (object == nullptr) {
        m.release_block(L, &blob->anchor);
        push_code(L, rc);
        lua_pushnil(L);
        return 2;
    }
    blob->object = object;
    ++connection->dependents;
    push_code(L, SQLITE_OK);
    lua_pushvalue(L, block);
    return 2;
}

// blob_read(blob, n, offset) -> code, the bytes or nil. `offset` is 0 when
// absent, `n` the rest of the blob from there. SQLite answers
// SQLITE_ERROR for a range outside the blob and SQLITE_ABORT once the
// blob's row changed.
int l_blob_read(lua_State* L) {
    BlobHandle* blob = blob_arg(L, 1);
    const int offset = int_arg(L, 3, 0);
    int n = int_arg(L, 2, -1);
    if (lua_isnoneornil(L, 2)) {
        const int bytes = blob->running ? 0 : sqlite3_blob_bytes(blob->object);
        n = offset >= 0 && offset <= bytes ? bytes - offset : -1;
    }
    // A range outside the blob reads nothing: SQLite is asked with no room,
    // for its answer. Room for more than a short read is a userdata, whose
    // allocation may run a finalizer that closes the blob.
    char shortcut[kShortCopy];
    char* buffer = shortcut;
    const int bytes = blob->running ? 0 : sqlite3_blob_bytes(blob->object);
    const bool inside = n >= 0 && offset >= 0 && n <= bytes - offset;
    if (inside && static_cast<size_t>(n) > sizeof(shortcut)) {
        buffer = static_cast<char*>(lua_newuserdata(L, static_cast<size_t>(n)));
        blob = blob_arg(L, 1);
    }
    sqlite3_blob* object = blob->object;
    const int rc = call_blob(L, blob, [=] { return sqlite3_blob_read(object, buffer, n, offset); });
    push_code(L, rc);
    if (rc == SQLITE_OK) {
        lua_pushlstring(L, buffer, static_cast<size_t>(n));
    } else {
        lua_pushnil(L);
    }
    return 2;
}

// blob_write(blob, bytes, offset) -> code. A write never changes the
// blob's size: SQLITE_ERROR for bytes that would end past it,
// SQLITE_READONLY for a blob opened read-only, SQLITE_ABORT once the
// blob's row changed.
int l_blob_write(lua_State* L) {
    check_block<BlobHandle>(L, 1, kBlobKind.kind);
    size_t length = 0;
    const char* bytes = check_bytes(L, 2, &length);
    const int offset = int_arg(L, 3, 0);
    // Turning a number into text may run a finalizer: whether the blob is
    // still open is asked after its arguments.
    BlobHandle* blob = blob_arg(L, 1);
    sqlite3_blob* object = blob->object;
    int rc = SQLITE_TOOBIG;
    if (length <= static_cast<size_t>(INT_MAX)) {
        const int n = static_cast<int>(length);
        rc = call_blob(L, blob, [=] { return sqlite3_blob_write(object, bytes, n, offset); });
    }
    push_code(L, rc);
    return 1;
}

// blob_bytes(blob) -> its size in bytes; 0 once aborted.
int l_blob_bytes(lua_State* L) {
    const BlobHandle* blob = blob_arg(L, 1);
    compat::push_int(L, blob->running ? 0 : sqlite3_blob_bytes(blob->object));
    return 1;
}

// blob_reopen(blob, rowid) -> code. On failure the blob is aborted: every
// later read, write or reopen answers SQLITE_ABORT; close it still.
int l_blob_reopen(lua_State* L) {
    BlobHandle* blob = blob_arg(L, 1);
    const sqlite3_int64 rowid = check_int64(L, 2);
    sqlite3_blob* object = blob->object;
    push_code(L, call_blob(L, blob, [=] { return sqlite3_blob_reopen(object, rowid); }));
    return 1;
}

// blob_close(blob) -> code; 0 for a closed blob. Closing a writable blob
// outside a transaction commits what it wrote, and answers the commit's
// code. Refused (the blob stays open) while the blob is at work further up
// and by its connection's guards.
int l_blob_close(lua_State* L) {
    auto* blob = check_block<BlobHandle>(L, 1, kBlobKind.kind);
    int rc = SQLITE_OK;
    if (blob->object != nullptr) {
        sqlite3_blob* object = blob->object;
        rc = call_blob(L, blob, [blob, object] {
            blob->object = nullptr;
            return sqlite3_blob_close(object);
        });
        if (blob->object == nullptr) {
            --blob->connection->dependents;
            module_of(L).release_block(L, &blob->anchor);
        }
    }
    push_code(L, rc);
    return 1;
}

}  // namespace ext
}  // namespace rook
