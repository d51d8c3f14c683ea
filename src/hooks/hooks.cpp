// Hook installers and their C callbacks. A Lua error inside a hook is
// swallowed and replaced by the hook's fixed answer.
#include "hooks/hooks.h"

namespace rook {
namespace {

// A hook that receives nothing but a count (or nothing at all) and answers
// through pop_callback_result: commit, progress and busy.
struct CountCall {
    ProtectedCall base;
    int count;  // < 0: no argument
    int answer;
};

void count_body(lua_State* L, ProtectedCall* base) {
    auto* call = reinterpret_cast<CountCall*>(base);
    if (call->count >= 0) lua_pushnumber(L, call->count);
    lua_call(L, call->count >= 0 ? 1 : 0, 1);
    call->answer = pop_callback_result(L);
}

// SQLite's rule for the commit, progress and busy callbacks and the
// authorizer: they "must not do anything that will modify the database
// connection that invoked" them, running statements included.
int commit_hook_callback(void* user) {
    CountCall call{{count_body}, -1, 0};
    return run_hook(user, call, 1, kSealsConnection);
}

int progress_handler_callback(void* user) {
    CountCall call{{count_body}, -1, 0};
    return run_hook(user, call, 1, kSealsConnection);
}

int busy_handler_callback(void* user, int count) {
    CountCall call{{count_body}, count, 0};
    return run_hook(user, call, 0, kSealsConnection);
}

struct TraceCall {
    ProtectedCall base;
    const char* sql;
    int answer;
};

void trace_body(lua_State* L, ProtectedCall* base) {
    lua_pushstring(L, reinterpret_cast<TraceCall*>(base)->sql);
    lua_call(L, 1, 0);
}

void trace_callback(void* user, const char* sql) {
    TraceCall call{{trace_body}, sql, 0};
    run_hook(user, call, 0, kMayUseConnection);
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


struct AuthorizerCall {
    ProtectedCall base;
    int action;
    const char* texts[4];
    int answer;
};

void authorizer_body(lua_State* L, ProtectedCall* base) {
    auto* call = reinterpret_cast<AuthorizerCall*>(base);
    lua_pushnumber(L, call->action);
    for (const char* text : call->texts) push_string_or_nil(L, text);
    lua_call(L, 5, 1);
    call->answer = authorizer_answer(L, call->action, call->texts[0]);
    lua_pop(L, 1);
}

int authorizer_callback(void* user, int action, const char* a, const char* b, const char* database,
                        const char* trigger) {
    AuthorizerCall call{{authorizer_body}, action, {a, b, database, trigger}, 0};
    return run_hook(user, call, SQLITE_DENY, kSealsConnection);
}

}  // namespace

// The anchor is kept on the stack while the callback is stored: a
// finalizer run by that allocation may drop it from the registry
// (busy_timeout does for the busy handler's), and SQLite must not be handed
// an anchor that nothing keeps alive; it is put back then.
InstalledHook install_hook(lua_State* L, int key, int arg) {
    ConnectionHandle* handle = check_open_connection(L, 1);
    CallbackAnchor* anchor = get_anchor(L, handle, key);
    const bool has_callback = check_optional_function(L, arg) != 0;
    lua_pushlightuserdata(L, connection_key(handle, key));
    lua_rawget(L, LUA_REGISTRYINDEX);
    store_callback(L, handle, callback_key(anchor, 1), arg);
    lua_pushlightuserdata(L, connection_key(handle, key));
    lua_rawget(L, LUA_REGISTRYINDEX);
    const bool kept = lua_touserdata(L, -1) == anchor;
    lua_pop(L, 1);
    if (!kept) {
        lua_pushlightuserdata(L, connection_key(handle, key));
        lua_pushvalue(L, -2);
        lua_rawset(L, LUA_REGISTRYINDEX);
    }
    lua_pop(L, 1);
    recheck_open_connection(L, handle, 1);
    return {handle, anchor, has_callback};
}

// trace(db, f) -> 0
int l_trace(lua_State* L) {
    const InstalledHook hook = install_hook(L, kTraceKey, 2);
    sqlite3_trace(hook.handle->db, hook.has_callback ? trace_callback : nullptr, hook.anchor);
    push_code(L, SQLITE_OK);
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
// one, so its anchor and its Lua function are dropped; the next
// busy_handler makes a new anchor. Only raw reads and stores of nil into
// existing tables: nothing here allocates.
int l_busy_timeout(lua_State* L) {
    ConnectionHandle* handle = check_open_connection(L, 1);
    const int ms = check_int(L, 2);
    lua_pushlightuserdata(L, connection_key(handle, kBusyKey));
    lua_rawget(L, LUA_REGISTRYINDEX);
    auto* anchor = static_cast<CallbackAnchor*>(lua_touserdata(L, -1));
    lua_pushlightuserdata(L, connection_key(handle, kCallbackTableKey));
    lua_rawget(L, LUA_REGISTRYINDEX);
    if (anchor != nullptr && lua_istable(L, -1)) {
        lua_pushlightuserdata(L, callback_key(anchor, 1));
        lua_rawget(L, -2);
        const bool stored = !lua_isnil(L, -1);
        lua_pop(L, 1);
        if (stored) {
            lua_pushlightuserdata(L, callback_key(anchor, 1));
            lua_pushnil(L);
            lua_rawset(L, -3);
        }
    }
    lua_pop(L, 2);
    clear_registry_entry(L, connection_key(handle, kBusyKey));
    push_code(L, sqlite3_busy_timeout(handle->db, ms));
    return 1;
}

// set_authorizer(db, f) -> code
int l_set_authorizer(lua_State* L) {
    const InstalledHook hook = install_hook(L, kAuthorizerKey, 2);
    push_code(L, sqlite3_set_authorizer(hook.handle->db, hook.has_callback ? authorizer_callback : nullptr,
                                        hook.anchor));
    return 1;
}

}  // namespace rook
