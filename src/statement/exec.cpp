// exec: a whole SQL script in one call, with an optional Lua row callback.
#include "core/registry.h"
#include "statement/statement.h"

namespace rook {
namespace {

// The protected part of one row: f(values, names), converted with
// pop_callback_result. The two tables are built here, inside protection,
// because building them can run out of memory.
struct ExecRow {
    ProtectedCall base;
    int count;
    char** values;  // null when SQLite reports names without a row
    char** names;
    int answer;
};

void exec_row_body(lua_State* L, ProtectedCall* base) {
    auto* row = reinterpret_cast<ExecRow*>(base);
    lua_createtable(L, row->count, 0);
    lua_createtable(L, row->count, 0);
    for (int i = 0; i < row->count; ++i) {
        if (row->values != nullptr) {
            push_string_or_nil(L, row->values[i]);
            lua_rawseti(L, 2, i + 1);
        }
        push_string_or_nil(L, row->names[i]);
        lua_rawseti(L, 3, i + 1);
    }
    lua_call(L, 2, 1);
    row->answer = pop_callback_result(L);
}

// SQLite's row callback. The Lua function is argument 3 of the exec call
// that is running on the connection; a Lua error stops the execution.
int exec_callback(void* user, int count, char** values, char** names) {
    auto* handle = static_cast<ConnectionHandle*>(user);
    lua_State* L = push_callback_value(handle, 3);
    if (L == nullptr) return 1;
    ExecRow row{{exec_row_body}, count, values, names, 0};
    if (run_protected(L, handle, &row.base) != 0) {
        lua_pop(L, 1);
        return 1;
    }
    return row.answer;
}

}  // namespace

// exec(db, sql[, callback]) -> code
int l_exec(lua_State* L) {
    ConnectionHandle* handle = check_open_connection(L, 1);
    const bool has_callback = check_optional_function(L, 3) != 0;
    const char* text = luaL_checklstring(L, 2, nullptr);
    sqlite3* db = recheck_open_connection(L, handle, 1);
    int rc = admit(L, handle);
    if (rc == SQLITE_OK) {
        const CallRecord saved = enter_connection(L, handle);
        rc = sqlite3_exec(db, text, has_callback ? exec_callback : nullptr, has_callback ? handle : nullptr,
                          nullptr);
        leave_connection(handle, saved);
    }
    push_code(L, rc);
    return 1;
}

}  // namespace rook
