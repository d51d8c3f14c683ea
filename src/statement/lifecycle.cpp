// prepare, step, reset, finalize.
//
// Each records the calling Lua state in the connection around its one
// SQLite call (callbacks run on that state) and marks the statement as
// running, so that a callback cannot step, reset or finalize the statement
// that is executing it.
#include "core/admission.h"
#include "core/registry.h"
#include "statement/statement.h"

namespace rook {

// prepare(db, sql) -> code, statement, tail or nil. The statement block is
// created before compiling and the tail is made in protection, so a Lua
// memory error cannot leak a statement: when the tail cannot be made, the
// statement is finalized and the memory error raised.
int l_prepare(lua_State* L) {
    ConnectionHandle* connection = check_open_connection(L, 1);
    size_t length = 0;
    const char* text = check_bytes(L, 2, &length);

    auto* handle = static_cast<StatementHandle*>(lua_newuserdata(L, sizeof(StatementHandle)));
    handle->kind = &kStatementKind;
    handle->connection = connection;
    handle->stmt = nullptr;
    handle->newer = nullptr;
    handle->older = nullptr;
    handle->anchor = LUA_NOREF;
    handle->running = false;
    handle->on_row = false;
    const int block = lua_gettop(L);

    sqlite3* db = recheck_open_connection(L, connection, 1);
    // SQLite copies a text whose given length does not end on a zero byte,
    // to terminate it. A Lua string has a zero byte right after its bytes,
    // so the length that counts it spares the copy; SQLite still stops at
    // the first zero byte and sets the same tail. A text that reaches the
    // connection's length limit keeps its own length and SQLite's verdict.
    const int limit = sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, -1);
    const int bytes = length < static_cast<size_t>(limit) ? static_cast<int>(length) + 1 : clamp_length(length);
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = admit(L, connection);
    if (rc == SQLITE_OK) {
        // Anchored before SQLite makes the statement; the allocation may run
        // a finalizer that closes the connection.
        handle->anchor = anchor_block(L, block);
        if (connection->db == nullptr) release_block(L, &handle->anchor);
        recheck_open_connection(L, connection, 1);
        const CallRecord saved = enter_connection(L, connection);
        ++connection->compiling;
        rc = sqlite3_prepare(db, text, bytes, &stmt, &tail);
        --connection->compiling;
        leave_connection(connection, saved);
    }
    handle->stmt = stmt;
    if (stmt == nullptr) release_block(L, &handle->anchor);

    push_code(L, rc);
    lua_pushvalue(L, block);
    const size_t remaining = tail ? static_cast<size_t>(text + length - tail) : 0;
    if (remaining == 0) {
        lua_pushnil(L);
    } else if (!push_string_protected(L, tail, remaining)) {
        handle->stmt = nullptr;
        sqlite3_finalize(stmt);
        release_block(L, &handle->anchor);
        lua_error(L);
    }
    // Linked once nothing can fail: until then no one can find the
    // statement through its connection.
    if (stmt != nullptr) link_statement(handle);
    return 3;
}

namespace {

// Makes one SQLite call on the statement with the caller recorded in its
// connection and the statement marked as running. The caller was admitted
// (admit) before changing anything.
[[gnu::always_inline]] inline int call_statement(lua_State* L, StatementHandle* handle, sqlite3_stmt* stmt,
                                                int (*call)(sqlite3_stmt*)) {
    ConnectionHandle* connection = handle->connection;
    ROOK_ASSERT(stmt != nullptr && !handle->running);
    const CallRecord saved = enter_connection(L, connection);
    handle->running = true;
    handle->on_row = false;
    const int rc = call(stmt);
    handle->running = false;
    leave_connection(connection, saved);
    return rc;
}

}  // namespace

// A handle without statement answers SQLITE_MISUSE without touching its
// connection, which may be closed and collected by then.
int step_statement(lua_State* L, StatementHandle* handle) {
    int rc = SQLITE_MISUSE;
    if (handle->stmt != nullptr && (rc = admit_step(L, handle)) == SQLITE_OK) {
        rc = call_statement(L, handle, handle->stmt, sqlite3_step);
        handle->on_row = rc == SQLITE_ROW;
        relearn_after_step(handle->connection, rc);
    }
    return rc;
}

int reset_statement(lua_State* L, StatementHandle* handle) {
    int rc = handle->running ? SQLITE_MISUSE : SQLITE_OK;
    if (handle->stmt != nullptr && (rc = admit_statement(L, handle)) == SQLITE_OK) {
        rc = call_statement(L, handle, handle->stmt, sqlite3_reset);
    }
    return rc;
}

int l_step(lua_State* L) {
    push_code(L, step_statement(L, check_statement_handle(L, 1)));
    return 1;
}

int l_reset(lua_State* L) {
    push_code(L, reset_statement(L, check_statement_handle(L, 1)));
    return 1;
}

// The handle loses its statement before SQLite destroys it, so that nothing
// (not even an aggregate's final call that finalize runs) can reach it again.
int l_finalize(lua_State* L) {
    StatementHandle* handle = check_statement_handle(L, 1);
    int rc = handle->running ? SQLITE_MISUSE : SQLITE_OK;
    if (handle->stmt != nullptr && (rc = admit_statement(L, handle)) == SQLITE_OK) {
        sqlite3_stmt* stmt = handle->stmt;
        handle->stmt = nullptr;
        unlink_statement(handle);
        rc = call_statement(L, handle, stmt, sqlite3_finalize);
        release_block(L, &handle->anchor);
    }
    push_code(L, rc);
    return 1;
}

}  // namespace rook
