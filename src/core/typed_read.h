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

// One column of a statement's current row. The statement is read from the
// handle at every access, so a read that a finalizer interrupted sees what
// the finalizer left; without a current row (or statement) a column reads
// as NULL.
struct ColumnSource {
    const StatementHandle* handle;
    int index;
    static constexpr const char* kUnknownType = nullptr;
    void refresh() const {}
    sqlite3_stmt* stmt() const { return row_of(handle); }
    int type() const { return stmt() ? sqlite3_column_type(stmt(), index) : SQLITE_NULL; }
    int int32() const { return stmt() ? sqlite3_column_int(stmt(), index) : 0; }
    sqlite3_int64 int64() const { return stmt() ? sqlite3_column_int64(stmt(), index) : 0; }
    double real() const { return stmt() ? sqlite3_column_double(stmt(), index) : 0; }
    const void* blob() const { return stmt() ? sqlite3_column_blob(stmt(), index) : nullptr; }
    const void* text() const { return stmt() ? sqlite3_column_text(stmt(), index) : nullptr; }
    int bytes() const { return stmt() ? sqlite3_column_bytes(stmt(), index) : 0; }
};

// One column through its value object, for the reads that look at the type
// before the value: one column accessor (and one round of the connection's
// mutex) in place of two or three. Like every column accessor,
// sqlite3_column_value records SQLITE_RANGE for an index outside the row
// and then yields a NULL value. The value object is fetched again after
// anything that may have run Lua (refresh), since a finalizer may have
// stepped, reset or finalized the statement meanwhile.
//
// A column accessor settles a failed allocation (a text converted from a
// UTF-16 database, for one) in the connection before it returns; a value
// accessor leaves it pending, and the connection's next call would fail
// with it. So when a text or blob pointer comes back null, the read is
// settled through sqlite3_column_type and its length taken with
// sqlite3_column_bytes, leaving the connection as sqlite3_column_text or
// sqlite3_column_blob and sqlite3_column_bytes leave it.
struct ColumnValueSource {
    const StatementHandle* handle;
    int index;
    mutable sqlite3_value* value;  // null when no row is current
    mutable bool settled;
    static constexpr const char* kUnknownType = nullptr;
    void refresh() const {
        sqlite3_stmt* stmt = row_of(handle);
        value = stmt ? sqlite3_column_value(stmt, index) : nullptr;
        settled = false;
    }
    int type() const { return value ? sqlite3_value_type(value) : SQLITE_NULL; }
    int int32() const { return value ? sqlite3_value_int(value) : 0; }
    sqlite3_int64 int64() const { return value ? sqlite3_value_int64(value) : 0; }
    double real() const { return value ? sqlite3_value_double(value) : 0; }
    const void* blob() const { return value ? checked(sqlite3_value_blob(value)) : nullptr; }
    const void* text() const { return value ? checked(sqlite3_value_text(value)) : nullptr; }
    int bytes() const {
        if (value == nullptr) return 0;
        return settled ? sqlite3_column_bytes(row_of(handle), index) : sqlite3_value_bytes(value);
    }
    const void* checked(const void* bytes) const {
        if (bytes == nullptr) settle();
        return bytes;
    }
    [[gnu::noinline, gnu::cold]] void settle() const {
        settled = true;
        sqlite3_column_type(row_of(handle), index);
    }
};

inline ColumnValueSource column_value(const StatementHandle* handle, int index) {
    ColumnValueSource source{handle, index, nullptr, false};
    source.refresh();
    return source;
}

// One argument of an SQL function call. It lives as long as the call, which
// nothing a finalizer does can end.
struct ArgumentSource {
    sqlite3_value* value;
    static constexpr const char* kUnknownType = messages::kUnknownTypeGuard;
    void refresh() const {}
    int type() const { return sqlite3_value_type(value); }
    int int32() const { return sqlite3_value_int(value); }
    sqlite3_int64 int64() const { return sqlite3_value_int64(value); }
    double real() const { return sqlite3_value_double(value); }
    const void* blob() const { return sqlite3_value_blob(value); }
    const void* text() const { return sqlite3_value_text(value); }
    int bytes() const { return sqlite3_value_bytes(value); }
};

// Pushes exactly one value. The pointer accessor runs before the byte count,
// the order in which SQLite guarantees that the two agree.
template <Read R, class Source>
[[gnu::always_inline]] inline void push_read(lua_State* L, const Source& source) {
    if constexpr (R == Read::Blob || R == Read::Text) {
        // The first fetch reads what the caller found; a fetch after Lua ran
        // (a long value's buffer was made) looks the value up again.
        push_sqlite_bytes(L, [&source, fresh = true]() mutable {
            if (!fresh) source.refresh();
            fresh = false;
            const void* data = R == Read::Blob ? source.blob() : source.text();
            const int length = source.bytes();
            return Bytes{data, length > 0 ? static_cast<size_t>(length) : 0};
        });
    } else if constexpr (R == Read::Int) {
        compat::push_int(L, source.int32());
    } else if constexpr (R == Read::Double) {
        lua_pushnumber(L, source.real());
    } else if constexpr (R == Read::Type) {
        compat::push_int(L, source.type());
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
                if constexpr (Source::kUnknownType != nullptr) raise_error(L, Source::kUnknownType);
                lua_pushnil(L);
        }
    }
}

}  // namespace rook
