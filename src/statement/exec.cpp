// exec: a whole SQL script in one call, with an optional Lua row callback.
#include <cstring>

#include "core/admission.h"
#include "core/registry.h"
#include "statement/statement.h"

namespace rook {
namespace {

// The table exec keeps in its own frame for the row callback: [0] the Lua
// function (argument 3), [1..n] the Lua strings of the last column names it
// passed on. The rows of one statement of the script carry the same names,
// which are then reused instead of made again; each is compared by content,
// since another statement's names may come back at the same addresses.
constexpr int kRowIndex = 4;

// Pushes the name of column `i` for the names table: the kept string when
// it still reads the same, else a new one, kept from then on. The row
// table is at stack index `row`.
void push_column_name(lua_State* L, int row, const char* name, int i) {
    if (name == nullptr) {
        lua_pushnil(L);
        return;
    }
    lua_rawgeti(L, row, i + 1);
    size_t length = 0;
    const char* kept = lua_tolstring(L, -1, &length);
    if (kept != nullptr && std::strncmp(name, kept, length) == 0 && name[length] == '\0') return;
    lua_pop(L, 1);
    lua_pushstring(L, name);
    lua_pushvalue(L, -1);
    lua_rawseti(L, row, i + 1);
}

// SQLite's row callback. The Lua function is argument 3 of the exec call
// that is running on the connection; a Lua error stops the execution. The
// two fresh tables are built inside protection, because building them can
// run out of memory.
//
// SQLite calls it between steps, holding no b-tree: while it runs, the
// connection's shared cache is not counted as held (pause_between_rows), so
// that the row callback can use the cache's other connections.
int exec_callback(void* user, int count, char** values, char** names) {
    auto* handle = static_cast<ConnectionHandle*>(user);
    lua_State* L = push_callback_value(handle, kRowIndex);
    if (L == nullptr) return 1;
    ModuleState* state = handle->module;
    pause_between_rows(handle);
    const int answer = run_protected(L, state, [=](lua_State* L) {
        lua_rawgeti(L, 1, 0);  // the function, at 2
        lua_createtable(L, count, 0);
        lua_createtable(L, count, 0);
        for (int i = 0; i < count; ++i) {
            // values is null when SQLite reports names without a row.
            if (values != nullptr) {
                push_string_or_nil(L, values[i]);
                lua_rawseti(L, 3, i + 1);
            }
            push_column_name(L, 1, names[i], i);
            lua_rawseti(L, 4, i + 1);
        }
        return call_for_answer(L, 2);
    }, 1);
    resume_between_rows(handle);
    return answer;
}

}  // namespace

// exec(db, sql[, callback]) -> code
int l_exec(lua_State* L) {
    ConnectionHandle* handle = check_open_connection(L, 1);
    const bool has_callback = check_optional_function(L, 3) != 0;
    const char* text = luaL_checklstring(L, 2, nullptr);
    if (has_callback) {
        lua_settop(L, 3);
        lua_createtable(L, 0, 0);  // at kRowIndex
        lua_pushvalue(L, 3);
        lua_rawseti(L, kRowIndex, 0);
    }
    sqlite3* db = recheck_open_connection(L, handle, 1);
    int rc = admit(L, handle, nullptr, text);
    if (rc == SQLITE_OK) {
        const CallRecord saved = enter_connection(L, handle);
        rc = sqlite3_exec(db, text, has_callback ? exec_callback : nullptr, has_callback ? handle : nullptr,
                          nullptr);
        leave_connection(handle, saved);
        relearn_databases(handle, text);
    }
    push_code(L, rc);
    return 1;
}

}  // namespace rook
