// Column facts and the three row readers. The typed single-column reads
// are the l_column_read templates of statement.h.
#include "statement/statement.h"

namespace rook {
namespace {

enum RowMode { kValues = 0, kArray = 1, kNamed = 2 };

// The key, in a statement handle's user value table, of the column count
// its names were made for: a light userdata no script can make.
const char kNamesCountKey = 0;

// A column's name or declared type, or "" when SQLite has none (also for a
// handle without statement).
template <const char* (*Accessor)(sqlite3_stmt*, int)>
void push_column_string(lua_State* L, const StatementHandle* handle, int index) {
    push_sqlite_bytes(L, [handle, index] {
        sqlite3_stmt* stmt = statement_of(handle);
        return c_string(stmt ? Accessor(stmt, index) : nullptr);
    });
}

template <const char* (*Accessor)(sqlite3_stmt*, int)>
int l_column_string(lua_State* L) {
    const StatementHandle* handle = check_statement_handle(L, 1);
    push_column_string<Accessor>(L, handle, check_int(L, 2));
    return 1;
}

}  // namespace

// Pushes the statement's column names as a table, [i] the name of column
// i - 1, made once and kept as the handle's user value (its environment
// under Lua 5.1). Until then the user value is something else (under 5.1
// the globals of the call that made the handle, from 5.2 on nil, or
// whatever a script set): it is taken only when it is a table that holds
// the count under kNamesCountKey and the count is `n`. The names are made
// as column_name makes them (copied before Lua may run a finalizer).
void push_column_names(lua_State* L, const StatementHandle* handle, int n) {
    compat::push_user_value(L, 1);
    if (compat::user_value_is_table(L, -1)) {
        lua_pushlightuserdata(L, const_cast<char*>(&kNamesCountKey));
        lua_rawget(L, -2);
        const bool kept = lua_type(L, -1) == LUA_TNUMBER && lua_tonumber(L, -1) == n;
        lua_pop(L, 1);
        if (kept) return;
    }
    lua_pop(L, 1);
    lua_createtable(L, n, 1);
    for (int i = 0; i < n; ++i) {
        push_column_string<sqlite3_column_name>(L, handle, i);
        lua_rawseti(L, -2, i + 1);
    }
    lua_pushlightuserdata(L, const_cast<char*>(&kNamesCountKey));
    compat::push_int(L, n);
    lua_rawset(L, -3);
    lua_pushvalue(L, -1);
    compat::set_user_value(L, 1);
}

namespace {

// The name of column `index` from the names table at `names`. While the
// statement may be read (neither finalized nor running) that is its kept
// name; otherwise the name as column_name reads it now (the empty string).
inline void push_column_name(lua_State* L, const StatementHandle* handle, int names, int index) {
    if (statement_of(handle) != nullptr) {
        lua_rawgeti(L, names, index + 1);
    } else {
        push_column_string<sqlite3_column_name>(L, handle, index);
    }
}

// The shared row routine: the current row's values as results (mode 0), in
// an array (mode 1) or under their column names (mode 2). Modes 1 and 2
// fill a table given as the last argument, or a new one; stores are raw.
// Every column is read afresh from the handle, since making the table or a
// value may run a finalizer that steps, resets or finalizes the statement;
// the columns after that read as what the statement then holds.
int push_row(lua_State* L, RowMode mode) {
    const StatementHandle* handle = check_statement_handle(L, 1);
    sqlite3_stmt* stmt = row_of(handle);
    const int n = stmt ? sqlite3_data_count(stmt) : 0;
    if (mode == kValues) {
        // One slot more than the row: a long value passes through a buffer.
        if (!lua_checkstack(L, n + 1)) raise_error(L, messages::kWideRow);
    } else if (!lua_istable(L, -1)) {
        lua_createtable(L, mode == kArray ? n : 0, mode == kNamed ? n : 0);
    }
    int names = 0;
    if (mode == kNamed && n > 0) {
        push_column_names(L, handle, n);
        names = lua_gettop(L);
    }
    for (int i = 0; i < n; ++i) {
        switch (mode) {
            case kValues:
                push_read<Read::Value>(L, column_value(handle, i));
                break;
            case kArray:
                push_read<Read::Value>(L, column_value(handle, i));
                lua_rawseti(L, -2, i + 1);
                break;
            case kNamed:
                push_column_name(L, handle, names, i);
                push_read<Read::Value>(L, column_value(handle, i));
                lua_rawset(L, names - 1);
                break;
            default:
                raise_error(L, messages::kRowModeGuard);
        }
    }
    if (names != 0) lua_pop(L, 1);
    return mode == kValues ? n : 1;
}

}  // namespace

int l_drow(lua_State* L) { return push_row(L, kValues); }
int l_irow(lua_State* L) { return push_row(L, kArray); }
int l_arow(lua_State* L) { return push_row(L, kNamed); }

int l_column_count(lua_State* L) {
    sqlite3_stmt* stmt = check_stmt_or_null(L, 1);
    compat::push_int(L, stmt ? sqlite3_column_count(stmt) : 0);
    return 1;
}

int l_data_count(lua_State* L) {
    sqlite3_stmt* stmt = row_of(check_statement_handle(L, 1));
    compat::push_int(L, stmt ? sqlite3_data_count(stmt) : 0);
    return 1;
}

int l_column_decltype(lua_State* L) { return l_column_string<sqlite3_column_decltype>(L); }
int l_column_name(lua_State* L) { return l_column_string<sqlite3_column_name>(L); }

}  // namespace rook
