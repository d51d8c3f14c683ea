// Connection hooks: trace, commit hook, progress handler, busy handler and
// busy time-out, authorizer, collation-needed. What other areas may use:
// the Lua functions below.
#pragma once

#include "core/core.h"

namespace rook {

int l_trace(lua_State* L);
int l_commit_hook(lua_State* L);
int l_progress_handler(lua_State* L);
int l_busy_handler(lua_State* L);
int l_busy_timeout(lua_State* L);
int l_set_authorizer(lua_State* L);
int l_collation_needed(lua_State* L);

}  // namespace rook
