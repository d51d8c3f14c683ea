// The companion's statement facts. A handle without a statement to hand
// SQLite (none was made, finalized, or running further up the stack)
// answers as SQLite answers for no statement: nil, false or 0.
#include <cstring>

#include "ext/ext.h"

namespace rook {
namespace ext {
namespace {

// Pushes a text SQLite owns, or nil when it has none; `fetch` is asked
// again after any allocation (see push_sqlite_bytes).
template <class Fetch>
void push_text_or_nil(lua_State* L, Fetch fetch) {
    if (fetch().data == nullptr) {
        lua_pushnil(L);
    } else {
        push_sqlite_bytes(L, fetch);
    }
}

template <const char* (*Accessor)(sqlite3_stmt*, int)>
int l_column_origin(lua_State* L) {
    const StatementHandle* handle = statement_arg(L, 1);
    const int index = check_int(L, 2);
    push_text_or_nil(L, [handle, index] {
        sqlite3_stmt* stmt = statement_of(handle);
        return c_string(stmt ? Accessor(stmt, index) : nullptr);
    });
    return 1;
}

}  // namespace

int l_sql(lua_State* L) {
    const StatementHandle* handle = statement_arg(L, 1);
    push_text_or_nil(L, [handle] {
        sqlite3_stmt* stmt = statement_of(handle);
        return c_string(stmt ? sqlite3_sql(stmt) : nullptr);
    });
    return 1;
}

// The text SQLite makes for it is its own allocation: pushed in protection
// and freed either way.
int l_expanded_sql(lua_State* L) {
    sqlite3_stmt* stmt = stmt_arg(L, 1);
    char* text = stmt ? sqlite3_expanded_sql(stmt) : nullptr;
    if (text == nullptr) {
        lua_pushnil(L);
    } else if (!module_of(L).push_string_protected(L, text, std::strlen(text))) {
        sqlite3_free(text);
        lua_error(L);
    } else {
        sqlite3_free(text);
    }
    return 1;
}

int l_stmt_readonly(lua_State* L) {
    sqlite3_stmt* stmt = stmt_arg(L, 1);
    lua_pushboolean(L, stmt == nullptr || sqlite3_stmt_readonly(stmt) != 0);
    return 1;
}

int l_stmt_busy(lua_State* L) {
    sqlite3_stmt* stmt = stmt_arg(L, 1);
    lua_pushboolean(L, stmt != nullptr && sqlite3_stmt_busy(stmt) != 0);
    return 1;
}

int l_stmt_isexplain(lua_State* L) {
    sqlite3_stmt* stmt = stmt_arg(L, 1);
    compat::push_int(L, stmt ? sqlite3_stmt_isexplain(stmt) : 0);
    return 1;
}

namespace {

// SQLite indexes an array with the counter's id, unchecked.
bool known_counter(int op) {
    switch (op) {
        case SQLITE_STMTSTATUS_FULLSCAN_STEP:
        case SQLITE_STMTSTATUS_SORT:
        case SQLITE_STMTSTATUS_AUTOINDEX:
        case SQLITE_STMTSTATUS_VM_STEP:
        case SQLITE_STMTSTATUS_REPREPARE:
        case SQLITE_STMTSTATUS_RUN:
        case SQLITE_STMTSTATUS_FILTER_MISS:
        case SQLITE_STMTSTATUS_FILTER_HIT:
        case SQLITE_STMTSTATUS_MEMUSED:
            return true;
        default:
            return false;
    }
}

}  // namespace

// stmt_status(stmt, op, reset) -> the counter, 0 without a statement, nil
// for an unknown counter
int l_stmt_status(lua_State* L) {
    const StatementHandle* handle = statement_arg(L, 1);
    const int op = check_int(L, 2);
    const int reset = lua_toboolean(L, 3);
    sqlite3_stmt* stmt = statement_of(handle);
    if (!known_counter(op)) {
        lua_pushnil(L);
    } else {
        compat::push_int(L, stmt ? sqlite3_stmt_status(stmt, op, reset) : 0);
    }
    return 1;
}

int l_column_database_name(lua_State* L) { return l_column_origin<sqlite3_column_database_name>(L); }
int l_column_table_name(lua_State* L) { return l_column_origin<sqlite3_column_table_name>(L); }
int l_column_origin_name(lua_State* L) { return l_column_origin<sqlite3_column_origin_name>(L); }

}  // namespace ext
}  // namespace rook
