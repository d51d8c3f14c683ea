// The Lua C API as the module uses it, over the versions it builds for:
// Lua 5.1 (which LuaJIT shares), 5.2, 5.3 and 5.4. One build serves one
// version's ABI; everything in which their APIs differ is here, so that the
// rest of the module is written once.
//
// Numbers: under 5.3 and 5.4 a Lua number is an integer or a float, and
// integers cross to and from SQLite as 64-bit integers; under 5.1 and 5.2
// every number is a double (kIntegers below).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#if !defined(LUA_VERSION_NUM) || LUA_VERSION_NUM < 501 || LUA_VERSION_NUM > 504
#error "rooksqlite3 builds against the headers of Lua 5.1 (or LuaJIT), 5.2, 5.3 or 5.4"
#endif

namespace rook {
namespace compat {

// Whether Lua numbers have an integer subtype.
constexpr bool kIntegers = LUA_VERSION_NUM >= 503;

// The byte length of a string or a full userdata block (0 for a light
// userdata).
inline size_t raw_length(lua_State* L, int index) {
#if LUA_VERSION_NUM == 501
    return lua_objlen(L, index);
#else
    return lua_rawlen(L, index);
#endif
}

// The standard argument error "<expected> expected, got <type>", as each
// version's auxiliary library words it (from 5.3 on, a light userdata is
// "light userdata" and a value whose metatable has a __name goes by it).
[[noreturn]] inline void type_error(lua_State* L, int index, const char* expected) {
#if LUA_VERSION_NUM == 501
    luaL_typerror(L, index, expected);
#elif LUA_VERSION_NUM == 502
    luaL_argerror(L, index, lua_pushfstring(L, "%s expected, got %s", expected, luaL_typename(L, index)));
#elif LUA_VERSION_NUM == 503
    const char* actual = nullptr;
    if (luaL_getmetafield(L, index, "__name") == LUA_TSTRING) {
        actual = lua_tostring(L, -1);
    } else if (lua_type(L, index) == LUA_TLIGHTUSERDATA) {
        actual = "light userdata";
    } else {
        actual = luaL_typename(L, index);
    }
    luaL_argerror(L, index, lua_pushfstring(L, "%s expected, got %s", expected, actual));
#else
    luaL_typeerror(L, index, expected);
#endif
    __builtin_unreachable();
}

// Pushes a 32-bit integer: a number under 5.1 and 5.2, an integer from 5.3.
inline void push_int(lua_State* L, int value) {
#if LUA_VERSION_NUM >= 503
    lua_pushinteger(L, value);
#else
    lua_pushnumber(L, value);
#endif
}

// Pushes a 64-bit SQLite integer: exactly as an integer from 5.3; under 5.1
// and 5.2 as a double, exact up to 2^53 in magnitude, the nearest beyond.
inline void push_int64(lua_State* L, int64_t value) {
#if LUA_VERSION_NUM >= 503
    lua_pushinteger(L, static_cast<lua_Integer>(value));
#else
    lua_pushnumber(L, static_cast<lua_Number>(value));
#endif
}

// Whether the value at `index` is a number of the integer subtype (never,
// before 5.3), and its value when it is.
inline bool to_exact_integer(lua_State* L, int index, int64_t* out) {
#if LUA_VERSION_NUM >= 503
    if (!lua_isinteger(L, index)) return false;
    *out = static_cast<int64_t>(lua_tointeger(L, index));
    return true;
#else
    (void)L;
    (void)index;
    (void)out;
    return false;
#endif
}

// Whether the value at `index` (a number, or a string Lua reads as one) is,
// or reads as, an integer from 5.3 on, and its value when it is: the
// integer subtype of a number, or the integer a numeric string denotes
// ("12", not "12.0"). Never before 5.3.
inline bool to_integer_reading(lua_State* L, int index, int64_t* out) {
#if LUA_VERSION_NUM >= 503
    if (lua_type(L, index) == LUA_TSTRING) {
        size_t length = 0;
        const char* text = lua_tolstring(L, index, &length);
        // Pushes the number it reads (no allocation); a zero byte inside
        // makes the text no number, as for luaL_checknumber.
        if (lua_stringtonumber(L, text) != length + 1) return false;
        const bool integer = lua_isinteger(L, -1);
        *out = static_cast<int64_t>(lua_tointeger(L, -1));
        lua_pop(L, 1);
        return integer;
    }
#endif
    return to_exact_integer(L, index, out);
}

// The user value of the full userdata at `index` (its environment under
// 5.1), pushed. Under 5.1 it is always a table; from 5.2 on it is nil until
// set, and set_user_value then takes any table.
inline void push_user_value(lua_State* L, int index) {
#if LUA_VERSION_NUM == 501
    lua_getfenv(L, index);
#elif LUA_VERSION_NUM <= 503
    lua_getuservalue(L, index);
#else
    lua_getiuservalue(L, index, 1);
#endif
}

// Whether a user value pushed by push_user_value is a table: always under
// 5.1, which needs no check.
inline bool user_value_is_table(lua_State* L, int index) {
#if LUA_VERSION_NUM == 501
    (void)L;
    (void)index;
    return true;
#else
    return lua_istable(L, index);
#endif
}

// Pops a table and makes it the user value of the full userdata at `index`.
inline void set_user_value(lua_State* L, int index) {
#if LUA_VERSION_NUM == 501
    lua_setfenv(L, index);
#elif LUA_VERSION_NUM <= 503
    lua_setuservalue(L, index);
#else
    lua_setiuservalue(L, index, 1);
#endif
}

// A number at `index` as text in `buffer`, the way tostring writes it
// (from 5.3, integers in full and floats that look whole with ".0"), for
// reports that must not convert the value in place. Returns the length.
inline int format_number(lua_State* L, int index, char* buffer, size_t size) {
    int n;
#if LUA_VERSION_NUM >= 503
    if (lua_isinteger(L, index)) {
        n = std::snprintf(buffer, size, LUA_INTEGER_FMT, static_cast<LUAI_UACINT>(lua_tointeger(L, index)));
    } else {
        n = std::snprintf(buffer, size, LUA_NUMBER_FMT, static_cast<LUAI_UACNUMBER>(lua_tonumber(L, index)));
        // Lua marks a float that looks like an integer: "2.0", not "2".
        bool looks_whole = n > 0 && static_cast<size_t>(n) + 2 < size;
        for (int i = 0; looks_whole && i < n; ++i) {
            looks_whole = buffer[i] == '-' || (buffer[i] >= '0' && buffer[i] <= '9');
        }
        if (looks_whole) {
            buffer[n++] = '.';
            buffer[n++] = '0';
            buffer[n] = '\0';
        }
    }
#else
    n = std::snprintf(buffer, size, LUA_NUMBER_FMT, static_cast<double>(lua_tonumber(L, index)));
#endif
    return n > 0 ? n : 0;
}

}  // namespace compat
}  // namespace rook
