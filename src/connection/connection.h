// Connection functions: open and close databases and the connection-wide
// queries.
#pragma once

#include "core/core.h"

namespace rook {

int l_open(lua_State* L);
int l_close(lua_State* L);
int l_errcode(lua_State* L);
int l_errmsg(lua_State* L);
int l_changes(lua_State* L);
int l_total_changes(lua_State* L);
int l_last_insert_rowid(lua_State* L);
int l_interrupt(lua_State* L);
int l_complete(lua_State* L);
int l_libversion(lua_State* L);

}  // namespace rook
