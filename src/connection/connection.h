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

// What open does, for open (kLegacyOpen: sqlite3_open) and the companion's
// open_v2 (flags SQLite accepts and a VFS name or null, sqlite3_open_v2):
// pushes the code and the handle or nil, and returns 2.
constexpr int kLegacyOpen = -1;
int open_connection(lua_State* L, const char* name, int flags, const char* vfs);

}  // namespace rook
