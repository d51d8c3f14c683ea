// User-defined SQL functions and aggregates, their results and argument
// values, and collations.
#pragma once

#include "core/registry.h"
#include "core/typed_read.h"

namespace rook {

// The running SQL-function call that received the function context at
// `index`; a stale or made-up context raises an argument error.
FunctionCall* check_context(lua_State* L, int index);

// The argument at the index in argument `index_arg` of the argument array
// at `array_arg`, which must belong to a running call; the index must lie
// within that call's argument count.
sqlite3_value* check_argument(lua_State* L, int array_arg, int index_arg);

// Runs the Lua function under anchor + `slot` of the SQL function whose
// call SQLite makes with `context` in the role `kind` (context and argument
// array form); a Lua error becomes the call's SQL error and a warning line.
void call_lua_function(sqlite3_context* context, int count, sqlite3_value** args, CallKind kind, int slot);

int l_create_function(lua_State* L);
int l_aggregate_count(lua_State* L);
int l_aggregate_context(lua_State* L);

int l_result_null(lua_State* L);
int l_result_error(lua_State* L);
int l_result_double(lua_State* L);
int l_result_int(lua_State* L);
int l_result_number(lua_State* L);
int l_result_blob(lua_State* L);
int l_result_text(lua_State* L);
int l_result_value(lua_State* L);
int l_sqlite3_result(lua_State* L);

// value_int, value_double, value_number, value_blob, value_text, value and
// value_type: one typed read of an SQL function argument.
template <Read R>
int l_value_read(lua_State* L) {
    push_read<R>(L, ArgumentSource{check_argument(L, 1, 2)});
    return 1;
}

int l_create_collation(lua_State* L);

}  // namespace rook
