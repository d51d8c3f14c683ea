// Parameter binding. Parameters are numbered from 1. A handle without
// statement answers SQLITE_MISUSE after the arguments were checked.
#include "core/typed_write.h"
#include "statement/statement.h"

namespace rook {
namespace {

inline int answer(lua_State* L, int rc) {
    push_code(L, rc);
    return 1;
}

// bind_text and bind_blob: every byte of the string, zero bytes included.
// Turning a number into its text allocates, so a finalizer may finalize the
// statement meanwhile: the statement is read from the handle afterwards.
template <bool Blob>
int bind_string(lua_State* L) {
    const StatementHandle* handle = check_statement_handle(L, 1);
    const int index = check_int(L, 2);
    size_t length = 0;
    const char* bytes = check_bytes(L, 3, &length);
    const ParameterSink sink{statement_of(handle), index};
    return answer(L, Blob ? sink.blob(bytes, length) : sink.text(bytes, length));
}

}  // namespace

int l_bind_null(lua_State* L) {
    sqlite3_stmt* stmt = check_stmt_or_null(L, 1);
    const int index = check_int(L, 2);
    return answer(L, ParameterSink{stmt, index}.null());
}

int l_bind_text(lua_State* L) { return bind_string<false>(L); }
int l_bind_blob(lua_State* L) { return bind_string<true>(L); }

int l_bind_int(lua_State* L) {
    sqlite3_stmt* stmt = check_stmt_or_null(L, 1);
    const int index = check_int(L, 2);
    const int value = check_int(L, 3);
    return answer(L, ParameterSink{stmt, index}.int32(value));
}

int l_bind_double(lua_State* L) {
    sqlite3_stmt* stmt = check_stmt_or_null(L, 1);
    const int index = check_int(L, 2);
    const lua_Number value = luaL_checknumber(L, 3);
    return answer(L, ParameterSink{stmt, index}.real(value));
}

int l_bind_number(lua_State* L) {
    sqlite3_stmt* stmt = check_stmt_or_null(L, 1);
    const int index = check_int(L, 2);
    const NumberArgument value = check_number(L, 3);
    return answer(L, write_number(ParameterSink{stmt, index}, value));
}

// bind(stmt, index, value): NULL, integer 0/1, number or text by Lua type.
int l_bind(lua_State* L) {
    sqlite3_stmt* stmt = check_stmt_or_null(L, 1);
    const int index = check_int(L, 2);
    int rc = SQLITE_MISUSE;
    if (!write_value(L, 3, ParameterSink{stmt, index}, &rc)) luaL_argerror(L, 3, messages::kBindType);
    return answer(L, rc);
}

int l_bind_parameter_count(lua_State* L) {
    sqlite3_stmt* stmt = check_stmt_or_null(L, 1);
    compat::push_int(L, stmt ? sqlite3_bind_parameter_count(stmt) : 0);
    return 1;
}

namespace {

// The parameter's name from character `skip` on, or nil when it has none
// that long. The name is copied out before Lua makes the string (see
// push_sqlite_bytes).
int push_parameter_name(lua_State* L, size_t skip) {
    const StatementHandle* handle = check_statement_handle(L, 1);
    const int index = check_int(L, 2);
    auto name = [handle, index, skip] {
        sqlite3_stmt* stmt = statement_of(handle);
        const Bytes whole = c_string(stmt ? sqlite3_bind_parameter_name(stmt, index) : nullptr);
        if (whole.data == nullptr || whole.length < skip) return Bytes{nullptr, 0};
        return Bytes{static_cast<const char*>(whole.data) + skip, whole.length - skip};
    };
    if (name().data == nullptr) {
        lua_pushnil(L);
    } else {
        push_sqlite_bytes(L, name);
    }
    return 1;
}

}  // namespace

int l_bind_parameter_name(lua_State* L) { return push_parameter_name(L, 0); }

// The name without its first character (":", "@", "$" or "?").
int l_bind_parameter_name_x(lua_State* L) { return push_parameter_name(L, 1); }

}  // namespace rook
