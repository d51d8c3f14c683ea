// exec: a whole SQL script in one call, with an optional Lua row callback.
#include "core/registry.h"
#include "statement/statement.h"

namespace rook {
namespace {

// SQLite's row callback. The Lua function is argument 3 of the exec call
// that is running on the connection; a Lua error stops the execution. The
// two tables are built inside protection, because building them can run out
// of memory.
int exec_callback(void* user, int count, char** values, char** names) {
    auto* handle = static_cast<ConnectionHandle*>(user);
    lua_State* L = push_callback_value(handle, 3);
    if (L == nullptr) return 1;
    return run_protected(L, handle->module, [=](lua_State* L) {
        lua_createtable(L, count, 0);
        lua_createtable(L, count, 0);
        for (int i = 0; i < count; ++i) {
            // values is null when SQLite reports names without a row.
            if (values != nullptr) {
                push_string_or_nil(L, values[i]);
                lua_rawseti(L, 2, i + 1);
            }
            push_string_or_nil(L, names[i]);
            lua_rawseti(L, 3, i + 1);
        }
        return call_for_answer(L, 2);
    }, 1);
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
