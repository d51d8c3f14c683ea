// Hook installers and their C callbacks. A Lua error inside a hook is
// swallowed and replaced by the hook's fixed answer.
#include "hooks/hooks.h"

#include "core/admission.h"
#include "core/registry.h"

namespace rook {
namespace {

// SQLite's rule for the commit, progress and busy callbacks and the
// authorizer: they "must not do anything that will modify the database
// connection that invoked" them, running statements included.
int commit_hook_callback(void* user) {
    return call_back(user, kSealsConnection, 1, [](lua_State* L) { return call_for_answer(L, 0); });
}

int progress_handler_callback(void* user) {
    return call_back(user, kSealsConnection, 1, [](lua_State* L) { return call_for_answer(L, 0); });
}

int busy_handler_callback(void* user, int count) {
    return call_back(user, kSealsConnection, 0, [count](lua_State* L) {
        compat::push_int(L, count);
        return call_for_answer(L, 1);
    });
}

void trace_callback(void* user, const char* sql) {
    call_back(user, kMayUseConnection, 0, [sql](lua_State* L) {
        lua_pushstring(L, sql);
        lua_call(L, 1, 0);
        return 0;
    });
}

// SQLite compiles its own SQL through the authorizer too: VACUUM's copy of
// the database, FTS5's shadow tables. It does not survive IGNORE
// everywhere: IGNORE for the ATTACH inside VACUUM or for FTS5's CREATE
// INDEX crashes it, and IGNORE for the SELECT, the functions or the reads of
// the schema table inside VACUUM makes it rebuild the database empty. So
// IGNORE is passed on only where it has its documented meaning, a column
// read as NULL (not of the schema table) and a DELETE without the truncate
// optimization; for every other action it denies.
bool ignorable(int action, const char* table) {
    if (action == SQLITE_DELETE) return true;
    if (action != SQLITE_READ || table == nullptr) return false;
    static const char* const kSchemaTables[] = {"sqlite_master", "sqlite_temp_master", "sqlite_schema",
                                                "sqlite_temp_schema"};
    for (const char* schema : kSchemaTables) {
        if (sqlite3_stricmp(table, schema) == 0) return false;
    }
    return true;
}

// The authorizer's answer as SQLite reads it. Only a number (or numeric
// string) counts, and only by its exact value: 0, 1 and 2 keep their
// meaning, any other whole number in the 32-bit range is passed on (SQLite
// fails the statement for it), and every other number (a fraction, NaN, an
// infinity, a value outside the 32-bit range, which the integer conversion
// would fold onto 0, 1 or 2) denies, so that a miscomputed answer can never
// allow. Anything that is not a number denies too.
int authorizer_answer(lua_State* L, int action, const char* table) {
    if (!lua_isnumber(L, -1)) return SQLITE_DENY;
    int32_t answer;
    if (!is_integral(lua_tonumber(L, -1), &answer)) return SQLITE_DENY;
    if (answer == SQLITE_IGNORE && !ignorable(action, table)) return SQLITE_DENY;
    return answer;
}

int authorizer_callback(void* user, int action, const char* a, const char* b, const char* database,
                        const char* trigger) {
    ConnectionHandle* handle = static_cast<CallbackAnchor*>(user)->connection;
    const bool outer = handle->authorizing;
    handle->authorizing = true;
    const int answer = call_back(user, kSealsConnection, SQLITE_DENY, [=](lua_State* L) {
        compat::push_int(L, action);
        push_string_or_nil(L, a);
        push_string_or_nil(L, b);
        push_string_or_nil(L, database);
        push_string_or_nil(L, trigger);
        lua_call(L, 5, 1);
        const int answer = authorizer_answer(L, action, a);
        lua_pop(L, 1);
        return answer;
    });
    handle->authorizing = outer;
    return answer;
}

// It runs inside SQLite's compiler, as the authorizer does: it seals the
// connection, and create_collation may register only the collation asked
// for (`needed_collation`, see ConnectionHandle).
void collation_needed_callback(void* user, sqlite3*, int, const char* name) {
    ConnectionHandle* handle = static_cast<CallbackAnchor*>(user)->connection;
    const char* outer = handle->needed_collation;
    handle->needed_collation = name;
    call_back(user, kSealsConnection, 0, [name](lua_State* L) {
        lua_pushstring(L, name);
        lua_call(L, 1, 0);
        return 0;
    });
    handle->needed_collation = outer;
}

// The common first steps of every hook installer: the connection (argument
// 1), the hook anchor under `key`, and the callback argument at `arg`
// checked and stored under anchor + 1.
struct InstalledHook {
    ConnectionHandle* handle;
    CallbackAnchor* anchor;
    bool has_callback;
    bool refused;  // nothing was stored: the installer answers SQLITE_BUSY
};

// The anchor is kept on the stack while the callback is stored: a
// finalizer run by that allocation may drop it from the registry
// (busy_timeout does for the busy handler's), and SQLite must not be handed
// an anchor that nothing keeps alive; it is put back then.
InstalledHook install_hook(lua_State* L, ConnectionKey key, int arg, HookChange change = kAnyTime) {
    const int top = lua_gettop(L);
    ConnectionHandle* handle = check_open_connection(L, 1);
    CallbackAnchor* anchor = get_anchor(L, handle, key);
    const bool has_callback = check_optional_function(L, arg) != 0;
    if (hook_change_refused(handle, change)) return {handle, anchor, has_callback, true};
    push_anchor(L, handle, key);
    const int kept = lua_gettop(L);
    store_callback(L, handle, callback_key(anchor, 1), given_argument(arg, top));
    keep_anchor(L, handle, key, kept);
    lua_pop(L, 1);
    recheck_open_connection(L, handle, 1);
    return {handle, anchor, has_callback, false};
}

}  // namespace

// trace(db, f) -> 0
int l_trace(lua_State* L) {
    const InstalledHook hook = install_hook(L, kTraceKey, 2, kNotWhileSealed);
    if (!hook.refused) sqlite3_trace(hook.handle->db, hook.has_callback ? trace_callback : nullptr, hook.anchor);
    push_code(L, hook.refused ? SQLITE_BUSY : SQLITE_OK);
    return 1;
}

// commit_hook(db, f) -> the connection's error code
int l_commit_hook(lua_State* L) {
    const InstalledHook hook = install_hook(L, kCommitKey, 2);
    sqlite3_commit_hook(hook.handle->db, hook.has_callback ? commit_hook_callback : nullptr, hook.anchor);
    push_code(L, sqlite3_errcode(hook.handle->db));
    return 1;
}

// progress_handler(db, n, f) -> the connection's error code. The count is
// read after the callback was stored.
int l_progress_handler(lua_State* L) {
    const InstalledHook hook = install_hook(L, kProgressKey, 3);
    const int instructions = check_int(L, 2);
    sqlite3_progress_handler(hook.handle->db, instructions,
                             hook.has_callback ? progress_handler_callback : nullptr, hook.anchor);
    push_code(L, sqlite3_errcode(hook.handle->db));
    return 1;
}

// busy_handler(db, f) -> code
int l_busy_handler(lua_State* L) {
    const InstalledHook hook = install_hook(L, kBusyKey, 2);
    push_code(L, sqlite3_busy_handler(hook.handle->db, hook.has_callback ? busy_handler_callback : nullptr,
                                      hook.anchor));
    return 1;
}

// busy_timeout(db, ms) -> code. SQLite's sleeping handler replaces the Lua
// one, so its anchor and its Lua function are dropped (drop_hook, which
// allocates nothing); the next busy_handler makes a new anchor.
int l_busy_timeout(lua_State* L) {
    ConnectionHandle* handle = check_open_connection(L, 1);
    const int ms = check_int(L, 2);
    drop_hook(L, handle, kBusyKey);
    push_code(L, sqlite3_busy_timeout(handle->db, ms));
    return 1;
}

// set_authorizer(db, f) -> code
int l_set_authorizer(lua_State* L) {
    const InstalledHook hook = install_hook(L, kAuthorizerKey, 2, kAuthorizer);
    push_code(L, hook.refused ? SQLITE_BUSY
                              : sqlite3_set_authorizer(hook.handle->db,
                                                       hook.has_callback ? authorizer_callback : nullptr, hook.anchor));
    return 1;
}

HookInstall install_companion_hook(lua_State* L, ConnectionKey key, int arg) {
    const InstalledHook hook = install_hook(L, key, arg);
    return {hook.handle, hook.anchor, hook.has_callback};
}

// collation_needed(db, f) -> code
int l_collation_needed(lua_State* L) {
    const InstalledHook hook = install_hook(L, kCollationNeededKey, 2);
    push_code(L, sqlite3_collation_needed(hook.handle->db, hook.anchor,
                                          hook.has_callback ? collation_needed_callback : nullptr));
    return 1;
}

}  // namespace rook
