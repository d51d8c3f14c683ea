// Connection hooks: trace, commit hook, progress handler, busy handler and
// busy time-out, authorizer, collation-needed. What other areas may use:
// the Lua functions below.
#pragma once

#include "core/registry.h"

namespace rook {

int l_trace(lua_State* L);
int l_commit_hook(lua_State* L);
int l_progress_handler(lua_State* L);
int l_busy_handler(lua_State* L);
int l_busy_timeout(lua_State* L);
int l_set_authorizer(lua_State* L);
int l_collation_needed(lua_State* L);

// The first steps of every hook installer, for the companion module's hooks
// (which may change at any time): the open connection at argument 1, the
// hook anchor under `key` and the callback argument at `arg` checked and
// stored under anchor + 1. The caller then hands SQLite the anchor and its
// C callback (or null when there is no callback).
struct HookInstall {
    ConnectionHandle* handle;
    CallbackAnchor* anchor;
    bool has_callback;
};
HookInstall install_companion_hook(lua_State* L, ConnectionKey key, int arg);

}  // namespace rook
