// Typed readers shared by the column functions and the argument-value
// functions: one template per kind of read over a small source record that
// wraps SQLite's accessors for a column of the current row or for an SQL
// function argument.
#pragma once

#include "core/core.h"

namespace rook {

enum class Read {
    Blob,    // the bytes through the blob accessor
    Text,    // the bytes through the text accessor
    Int,     // SQLite's 32-bit integer accessor
    Double,  // the double accessor
    Number,  // an integer (exact, 64-bit) or the double, by the value's type
    Value,   // the Lua value matching the SQL type
    Type,    // the type code
};

// One column of a statement's current row.
struct ColumnSource {
    sqlite3_stmt* stmt;
    int index;
    static constexpr const char* kUnknownType = nullptr;
    int type() const { return sqlite3_column_type(stmt, index); }
    int int32() const { return sqlite3_column_int(stmt, index); }
    sqlite3_int64 int64() const { return sqlite3_column_int64(stmt, index); }
    double real() const { return sqlite3_column_double(stmt, index); }
    const void* blob() const { return sqlite3_column_blob(stmt, index); }
    const void* text() const { return sqlite3_column_text(stmt, index); }
    int bytes() const { return sqlite3_column_bytes(stmt, index); }
};

// A handle without statement reads as a NULL column, without calling SQLite.
struct NullSource {
    static constexpr const char* kUnknownType = nullptr;
    int type() const { return SQLITE_NULL; }
    int int32() const { return 0; }
    sqlite3_int64 int64() const { return 0; }
    double real() const { return 0; }
    const void* blob() const { return nullptr; }
    const void* text() const { return nullptr; }
    int bytes() const { return 0; }
};

// An SQLite value object.
struct ValueSource {
    sqlite3_value* value;
    static constexpr const char* kUnknownType = nullptr;
    int type() const { return sqlite3_value_type(value); }
    int int32() const { return sqlite3_value_int(value); }
    sqlite3_int64 int64() const { return sqlite3_value_int64(value); }
    double real() const { return sqlite3_value_double(value); }
    const void* blob() const { return sqlite3_value_blob(value); }
    const void* text() const { return sqlite3_value_text(value); }
    int bytes() const { return sqlite3_value_bytes(value); }
};

// One column of a statement's current row through its value object, for
// the reads that look at the type before the value: one column accessor
// (and one round of the connection's mutex) in place of two or three. Like
// every column accessor, sqlite3_column_value records SQLITE_RANGE for an
// index outside the row and then yields a NULL value.
//
// A column accessor settles a failed allocation (a text converted from a
// UTF-16 database, for one) in the connection before it returns; a value
// accessor leaves it pending, and the connection's next call would fail
// with it. So when a text or blob pointer comes back null, the read is
// settled through sqlite3_column_type and its length taken with
// sqlite3_column_bytes, leaving the connection as sqlite3_column_text or
// sqlite3_column_blob and sqlite3_column_bytes leave it.
struct ColumnValueSource {
    sqlite3_stmt* stmt;
    int index;
    sqlite3_value* value;
    mutable bool settled;
    static constexpr const char* kUnknownType = nullptr;
    int type() const { return sqlite3_value_type(value); }
    int int32() const { return sqlite3_value_int(value); }
    sqlite3_int64 int64() const { return sqlite3_value_int64(value); }
    double real() const { return sqlite3_value_double(value); }
    const void* blob() const { return checked(sqlite3_value_blob(value)); }
    const void* text() const { return checked(sqlite3_value_text(value)); }
    int bytes() const { return settled ? sqlite3_column_bytes(stmt, index) : sqlite3_value_bytes(value); }
    const void* checked(const void* bytes) const {
        if (bytes == nullptr) settle();
        return bytes;
    }
    [[gnu::noinline, gnu::cold]] void settle() const {
        settled = true;
        sqlite3_column_type(stmt, index);
    }
};

inline ColumnValueSource column_value(sqlite3_stmt* stmt, int index) {
    return ColumnValueSource{stmt, index, sqlite3_column_value(stmt, index), false};
}

// One argument of an SQL function call.
struct ArgumentSource : ValueSource {
    static constexpr const char* kUnknownType = "quillet: Internal error: Unknonw SQLITE data type.";
};

// Pushes exactly one value. The pointer accessor runs before the byte count,
// the order in which SQLite guarantees that the two agree.
template <Read R, class Source>
[[gnu::always_inline]] inline void push_read(lua_State* L, const Source& source) {
    if constexpr (R == Read::Blob) {
        const void* bytes = source.blob();
        push_bytes(L, bytes, source.bytes());
    } else if constexpr (R == Read::Text) {
        const void* bytes = source.text();
        push_bytes(L, bytes, source.bytes());
    } else if constexpr (R == Read::Int) {
        lua_pushnumber(L, source.int32());
    } else if constexpr (R == Read::Double) {
        lua_pushnumber(L, source.real());
    } else if constexpr (R == Read::Type) {
        lua_pushnumber(L, source.type());
    } else if constexpr (R == Read::Number) {
        if (source.type() == SQLITE_INTEGER) {
            push_int64(L, source.int64());
        } else {
            lua_pushnumber(L, source.real());
        }
    } else {
        static_assert(R == Read::Value);
        switch (source.type()) {
            case SQLITE_INTEGER:
                push_int64(L, source.int64());
                break;
            case SQLITE_FLOAT:
                lua_pushnumber(L, source.real());
                break;
            case SQLITE_TEXT:
                push_read<Read::Text>(L, source);
                break;
            case SQLITE_BLOB:
                push_read<Read::Blob>(L, source);
                break;
            case SQLITE_NULL:
                lua_pushnil(L);
                break;
            default:
                if (Source::kUnknownType) raise_error(L, Source::kUnknownType);
                lua_pushnil(L);
        }
    }
}

}  // namespace rook
