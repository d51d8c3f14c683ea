// The companion's hooks: update, rollback and WAL. Each runs its Lua
// function through the module's callback round, so a Lua error never
// crosses SQLite; it is dropped and the hook's fixed answer given.
#include "ext/ext.h"

namespace rook {
namespace ext {
namespace {

// SQLite's rule for the update and rollback hooks: they "must not do
// anything that will modify the database connection that invoked" them.
void update_callback(void* user, int op, const char* database, const char* table, sqlite3_int64 rowid) {
    callback_round(user, kSealsConnection, 0, [=](lua_State* L) {
        compat::push_int(L, op);
        lua_pushstring(L, database);
        lua_pushstring(L, table);
        push_int64(L, rowid);
        lua_call(L, 4, 0);
        return 0;
    });
}

void rollback_callback(void* user) {
    callback_round(user, kSealsConnection, 0, [](lua_State* L) {
        lua_call(L, 0, 0);
        return 0;
    });
}

// Runs after a commit in WAL mode, once SQLite is done with the statement:
// the connection may be used (SQLite's own hook checkpoints from here). The
// answer is the result code for the statement that committed; a Lua error
// gives SQLITE_ERROR, though the commit stands.
int wal_callback(void* user, sqlite3*, const char* database, int pages) {
    return callback_round(user, kMayUseConnection, SQLITE_ERROR, [=](lua_State* L) {
        lua_pushstring(L, database);
        compat::push_int(L, pages);
        return module_of(static_cast<CallbackAnchor*>(user)->connection).call_for_answer(L, 2);
    });
}

}  // namespace

// update_hook(db, f) -> 0; f(op, database, table, rowid)
int l_update_hook(lua_State* L) {
    const HookInstall hook = module_of(L).install_hook(L, kUpdateKey, 2);
    sqlite3_update_hook(hook.handle->db, hook.has_callback ? update_callback : nullptr, hook.anchor);
    push_code(L, SQLITE_OK);
    return 1;
}

// rollback_hook(db, f) -> 0; f()
int l_rollback_hook(lua_State* L) {
    const HookInstall hook = module_of(L).install_hook(L, kRollbackKey, 2);
    sqlite3_rollback_hook(hook.handle->db, hook.has_callback ? rollback_callback : nullptr, hook.anchor);
    push_code(L, SQLITE_OK);
    return 1;
}

// wal_hook(db, f) -> 0; f(database, pages) -> code. It replaces SQLite's
// automatic checkpoints, as in SQLite; wal_hook(db, nil) leaves the
// connection without either.
int l_wal_hook(lua_State* L) {
    const HookInstall hook = module_of(L).install_hook(L, kWalKey, 2);
    sqlite3_wal_hook(hook.handle->db, hook.has_callback ? wal_callback : nullptr, hook.anchor);
    push_code(L, SQLITE_OK);
    return 1;
}

}  // namespace ext
}  // namespace rook
