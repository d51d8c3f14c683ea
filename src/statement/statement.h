// Statements: lifecycle, parameter binding, columns and rows, and one-shot
// execution.
#pragma once

#include "core/core.h"
#include "core/typed_read.h"

namespace rook {

int l_prepare(lua_State* L);
int l_step(lua_State* L);

// step and reset on a handle checked by the caller, with every guard of
// step and reset: the result code, which the module's step and reset push.
int step_statement(lua_State* L, StatementHandle* handle);
int reset_statement(lua_State* L, StatementHandle* handle);
int l_reset(lua_State* L);
int l_finalize(lua_State* L);

int l_bind_null(lua_State* L);
int l_bind_text(lua_State* L);
int l_bind_blob(lua_State* L);
int l_bind_int(lua_State* L);
int l_bind_double(lua_State* L);
int l_bind_number(lua_State* L);
int l_bind(lua_State* L);
int l_bind_parameter_name(lua_State* L);
int l_bind_parameter_name_x(lua_State* L);
int l_bind_parameter_count(lua_State* L);

// column_blob, column_text, column_int, column_double, column_number,
// column and column_type: one typed read of column `index` (argument 2).
template <Read R>
int l_column_read(lua_State* L) {
    const StatementHandle* handle = check_statement_handle(L, 1);
    const int index = check_int(L, 2);
    if constexpr (R == Read::Value || R == Read::Number) {
        push_read<R>(L, column_value(handle, index));
    } else {
        push_read<R>(L, ColumnSource{handle, index});
    }
    return 1;
}

int l_column_count(lua_State* L);
int l_column_decltype(lua_State* L);
int l_column_name(lua_State* L);
int l_data_count(lua_State* L);
// Pushes the statement's column names (the handle at stack index 1) as a
// table, [i] the name of column i - 1, kept as the handle's user value for
// the next row of `n` columns.
void push_column_names(lua_State* L, const StatementHandle* handle, int n);

int l_drow(lua_State* L);
int l_irow(lua_State* L);
int l_arow(lua_State* L);

int l_exec(lua_State* L);

}  // namespace rook
