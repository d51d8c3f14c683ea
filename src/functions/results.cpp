// Function results: set the SQL value of the running call. Arguments are
// checked value first, context second.
//
// SQLite keeps nothing of an aggregate step call's result but an error, and
// a value set there (a copied text or blob) is never freed: in a step call
// every result but result_error is checked and then has no effect.
#include "functions/functions.h"

namespace rook {
namespace {

// The context to set the result of, or null for a step call.
inline sqlite3_context* context_at(lua_State* L, int index) {
    const FunctionCall* call = check_context(L, index);
    return call->kind == kStep ? nullptr : call->context;
}

inline void result_number(sqlite3_context* context, lua_Number n) {
    int32_t i;
    if (is_integral(n, &i)) {
        sqlite3_result_int(context, i);
    } else {
        sqlite3_result_double(context, n);
    }
}

inline void result_text(sqlite3_context* context, const char* text, size_t length) {
    sqlite3_result_text64(context, text, length, SQLITE_TRANSIENT, SQLITE_UTF8);
}

}  // namespace

int l_result_null(lua_State* L) {
    if (sqlite3_context* context = context_at(L, 1)) sqlite3_result_null(context);
    return 0;
}

int l_result_error(lua_State* L) {
    size_t length = 0;
    const char* message = check_bytes(L, 2, &length);
    sqlite3_result_error(check_context(L, 1)->context, message, clamp_length(length));
    return 0;
}

int l_result_double(lua_State* L) {
    const lua_Number n = luaL_checknumber(L, 2);
    if (sqlite3_context* context = context_at(L, 1)) sqlite3_result_double(context, n);
    return 0;
}

int l_result_int(lua_State* L) {
    const int n = check_int(L, 2);
    if (sqlite3_context* context = context_at(L, 1)) sqlite3_result_int(context, n);
    return 0;
}

int l_result_number(lua_State* L) {
    const lua_Number n = luaL_checknumber(L, 2);
    if (sqlite3_context* context = context_at(L, 1)) result_number(context, n);
    return 0;
}

int l_result_blob(lua_State* L) {
    size_t length = 0;
    const char* bytes = check_bytes(L, 2, &length);
    if (sqlite3_context* context = context_at(L, 1)) {
        sqlite3_result_blob64(context, bytes, length, SQLITE_TRANSIENT);
    }
    return 0;
}

int l_result_text(lua_State* L) {
    size_t length = 0;
    const char* text = check_bytes(L, 2, &length);
    if (sqlite3_context* context = context_at(L, 1)) result_text(context, text, length);
    return 0;
}

// result_value(context, array, index): a copy of one of the call's own
// arguments, with its SQL type.
int l_result_value(lua_State* L) {
    sqlite3_value* value = check_argument(L, 2, 3);
    if (sqlite3_context* context = context_at(L, 1)) sqlite3_result_value(context, value);
    return 0;
}

// result(context, value): NULL, integer 0/1, number or text by Lua type.
int l_sqlite3_result(lua_State* L) {
    sqlite3_context* context = context_at(L, 1);
    switch (lua_type(L, 2)) {
        case LUA_TNONE:
        case LUA_TNIL:
            if (context) sqlite3_result_null(context);
            break;
        case LUA_TBOOLEAN:
            if (context) sqlite3_result_int(context, lua_toboolean(L, 2) ? 1 : 0);
            break;
        case LUA_TNUMBER:
            if (context) result_number(context, lua_tonumber(L, 2));
            break;
        case LUA_TSTRING: {
            size_t length = 0;
            const char* text = lua_tolstring(L, 2, &length);
            if (context) result_text(context, text, length);
            break;
        }
        default:
            raise_error(L, messages::kResultType);
    }
    return 0;
}

}  // namespace rook
