// Connection hooks: trace, commit hook, progress handler, busy handler and
// busy time-out, authorizer.
#pragma once

#include "core/registry.h"

namespace rook {

// The common first steps of every hook installer: the connection (argument
// 1), the hook anchor under `key`, and the callback argument at `arg`
// checked and stored under anchor+1.
struct InstalledHook {
    ConnectionHandle* handle;
    CallbackAnchor* anchor;
    bool has_callback;
};
InstalledHook install_hook(lua_State* L, int key, int arg);

// Runs the Lua function of a hook with `call`; `on_error` when it could not
// run or raised.
template <class Call>
inline int run_hook(void* user, Call& call, int on_error) {
    auto* anchor = static_cast<CallbackAnchor*>(user);
    return call_stored(anchor->connection, callback_key(anchor, 1), &call.base) ? call.answer : on_error;
}

int l_trace(lua_State* L);
int l_commit_hook(lua_State* L);
int l_progress_handler(lua_State* L);
int l_busy_handler(lua_State* L);
int l_busy_timeout(lua_State* L);
int l_set_authorizer(lua_State* L);

}  // namespace rook
