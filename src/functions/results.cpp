// Function results: set the SQL value of the running call through the
// typed writers. Arguments are checked value first, context second.
//
// SQLite keeps nothing of an aggregate step call's result but an error, and
// a value set there (a copied text or blob) is never freed: in a step call
// every result but result_error is checked and then has no effect.
#include "core/typed_write.h"
#include "functions/functions.h"

namespace rook {
namespace {

// The result of the call whose context is at `index`; it takes nothing for
// a step call.
inline ResultSink result_at(lua_State* L, int index) {
    const FunctionCall* call = check_context(L, index);
    return {call->kind == kStep ? nullptr : call->context};
}

}  // namespace

int l_result_null(lua_State* L) {
    result_at(L, 1).null();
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
    result_at(L, 1).real(n);
    return 0;
}

int l_result_int(lua_State* L) {
    const int n = check_int(L, 2);
    result_at(L, 1).int32(n);
    return 0;
}

int l_result_number(lua_State* L) {
    const NumberArgument n = check_number(L, 2);
    write_number(result_at(L, 1), n);
    return 0;
}

int l_result_blob(lua_State* L) {
    size_t length = 0;
    const char* bytes = check_bytes(L, 2, &length);
    result_at(L, 1).blob(bytes, length);
    return 0;
}

int l_result_text(lua_State* L) {
    size_t length = 0;
    const char* text = check_bytes(L, 2, &length);
    result_at(L, 1).text(text, length);
    return 0;
}

// result_value(context, array, index): a copy of one of the call's own
// arguments, with its SQL type.
int l_result_value(lua_State* L) {
    sqlite3_value* value = check_argument(L, 2, 3);
    if (sqlite3_context* context = result_at(L, 1).context) sqlite3_result_value(context, value);
    return 0;
}

// result(context, value): NULL, integer 0/1, number or text by Lua type.
int l_sqlite3_result(lua_State* L) {
    const ResultSink sink = result_at(L, 1);
    int rc;
    if (!write_value(L, 2, sink, &rc)) raise_error(L, messages::kResultType);
    return 0;
}

}  // namespace rook
