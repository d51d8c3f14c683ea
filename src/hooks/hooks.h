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

// Whether SQLite allows the connection to be used inside a hook's callback.
enum HookUse { kMayUseConnection, kSealsConnection };

// Runs the Lua function of a hook with `call`; `on_error` when it could not
// run or raised. A hook that seals the connection refuses statements on it
// while the Lua function runs.
template <class Call>
inline int run_hook(void* user, Call& call, int on_error, HookUse use) {
    auto* anchor = static_cast<CallbackAnchor*>(user);
    ConnectionHandle* handle = anchor->connection;
    const bool was_sealed = handle->sealed;
    handle->sealed = was_sealed || use == kSealsConnection;
    const bool ran = call_stored(handle, callback_key(anchor, 1), &call.base);
    handle->sealed = was_sealed;
    return ran ? call.answer : on_error;
}

int l_trace(lua_State* L);
int l_commit_hook(lua_State* L);
int l_progress_handler(lua_State* L);
int l_busy_handler(lua_State* L);
int l_busy_timeout(lua_State* L);
int l_set_authorizer(lua_State* L);

}  // namespace rook
