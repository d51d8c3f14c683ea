// Typed writers shared by the binding functions and the result functions,
// the counterpart of typed_read.h: a sink wraps SQLite's calls that give a
// statement parameter or an SQL function's result its value, and one
// template per kind of write chooses among them, so that binding and
// setting a result cannot drift apart.
#pragma once

#include "core/core.h"

namespace rook {

// One parameter of a statement; every write answers SQLite's result code.
// Without a statement (none compiled, finalized, or running) a write
// answers SQLITE_MISUSE and does nothing.
struct ParameterSink {
    sqlite3_stmt* stmt;
    int index;
    int null() const { return stmt ? sqlite3_bind_null(stmt, index) : SQLITE_MISUSE; }
    int int32(int value) const { return stmt ? sqlite3_bind_int(stmt, index, value) : SQLITE_MISUSE; }
    int int64(sqlite3_int64 value) const {
        return stmt ? sqlite3_bind_int64(stmt, index, value) : SQLITE_MISUSE;
    }
    int real(double value) const { return stmt ? sqlite3_bind_double(stmt, index, value) : SQLITE_MISUSE; }
    int text(const char* bytes, size_t length) const {
        return stmt ? sqlite3_bind_text64(stmt, index, bytes, length, SQLITE_TRANSIENT, SQLITE_UTF8)
                    : SQLITE_MISUSE;
    }
    int blob(const char* bytes, size_t length) const {
        return stmt ? sqlite3_bind_blob64(stmt, index, bytes, length, SQLITE_TRANSIENT) : SQLITE_MISUSE;
    }
};

// The result of the running SQL-function call. A null context (an
// aggregate's step call, whose result SQLite does not keep) takes nothing.
struct ResultSink {
    sqlite3_context* context;
    int null() const {
        if (context) sqlite3_result_null(context);
        return SQLITE_OK;
    }
    int int32(int value) const {
        if (context) sqlite3_result_int(context, value);
        return SQLITE_OK;
    }
    int int64(sqlite3_int64 value) const {
        if (context) sqlite3_result_int64(context, value);
        return SQLITE_OK;
    }
    int real(double value) const {
        if (context) sqlite3_result_double(context, value);
        return SQLITE_OK;
    }
    int text(const char* bytes, size_t length) const {
        if (context) sqlite3_result_text64(context, bytes, length, SQLITE_TRANSIENT, SQLITE_UTF8);
        return SQLITE_OK;
    }
    int blob(const char* bytes, size_t length) const {
        if (context) sqlite3_result_blob64(context, bytes, length, SQLITE_TRANSIENT);
        return SQLITE_OK;
    }
};

// A Lua number under 5.1 and 5.2: the 32-bit integer form when it is
// integral (the whole numbers from -2^31 to 2^31 - 1), the double form
// otherwise.
template <class Sink>
inline int write_number(const Sink& sink, lua_Number n) {
    int32_t i;
    return is_integral(n, &i) ? sink.int32(i) : sink.real(n);
}

// The number at `index`: from 5.3 on, an integer as a 64-bit integer and a
// float as a double, whatever its value (2.0 stays REAL); before, by
// write_number.
template <class Sink>
inline int write_number_value(lua_State* L, int index, const Sink& sink) {
    if constexpr (compat::kIntegers) {
        int64_t integer;
        if (compat::to_exact_integer(L, index, &integer)) return sink.int64(integer);
        return sink.real(lua_tonumber(L, index));
    } else {
        return write_number(sink, lua_tonumber(L, index));
    }
}

// A number argument as Lua holds it: its value as a double and, from 5.3
// on, whether it is (or, a string, reads as) an integer, with that integer.
struct NumberArgument {
    lua_Number real;
    int64_t integer;
    bool is_integer;
};

// The number argument at `index` (a number, or a string Lua reads as one;
// Lua's argument error otherwise).
inline NumberArgument check_number(lua_State* L, int index) {
    NumberArgument n{luaL_checknumber(L, index), 0, false};
    if constexpr (compat::kIntegers) n.is_integer = compat::to_integer_reading(L, index, &n.integer);
    return n;
}

// A number argument, as write_number_value writes a number.
template <class Sink>
inline int write_number(const Sink& sink, const NumberArgument& n) {
    if constexpr (compat::kIntegers) {
        return n.is_integer ? sink.int64(n.integer) : sink.real(n.real);
    } else {
        return write_number(sink, n.real);
    }
}

// The value at `index` by its Lua type: nil (or none) NULL, a boolean 1 or
// 0, a number by write_number_value, a string its text with every byte. False,
// with nothing written, for any other type.
template <class Sink>
inline bool write_value(lua_State* L, int index, const Sink& sink, int* rc) {
    switch (lua_type(L, index)) {
        case LUA_TNONE:
        case LUA_TNIL:
            *rc = sink.null();
            return true;
        case LUA_TBOOLEAN:
            *rc = sink.int32(lua_toboolean(L, index) ? 1 : 0);
            return true;
        case LUA_TNUMBER:
            *rc = write_number_value(L, index, sink);
            return true;
        case LUA_TSTRING: {
            size_t length = 0;
            const char* text = lua_tolstring(L, index, &length);
            *rc = sink.text(text, length);
            return true;
        }
        default:
            return false;
    }
}

}  // namespace rook
