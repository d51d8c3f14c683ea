// Online backup: a backup handle copies a database of one connection into a
// database of another, a number of pages at a time.
//
// The handle follows the rules of the companion's kinds (ext/ext.h): it is
// anchored while SQLite's backup lives and counts in `dependents` of both
// connections, whose close answers SQLITE_BUSY until the backup is
// finished. SQLite keeps a write transaction of its own open on the
// destination from the first step to the finish and asks that nothing else
// use the destination meanwhile: the destination is held (`held`) from
// backup_init to backup_finish, and every other call that would take SQLite
// into it answers SQLITE_LOCKED. The source stays free to use; SQLite
// copies its changes through the same connection into the backup, and
// starts again after changes through any other.
#include "ext/handles.h"

namespace rook {
namespace ext {
namespace {

struct BackupHandle {
    const HandleKind* kind;
    sqlite3_backup* object;  // null once finished
    ConnectionHandle* destination;
    ConnectionHandle* source;
    int anchor;    // the block's reference while `object` lives
    bool running;  // a step or the finish of this backup is inside SQLite
};

const ExtKind kBackupKind{{messages::kExpectedBackup}, messages::kBackupClosed};

BackupHandle* backup_arg(lua_State* L, int index) {
    return check_live<BackupHandle>(L, index, kBackupKind);
}

// Whether the call may take SQLite into the backup's two connections now:
// SQLITE_OK, or the code to answer instead. The destination is the
// backup's own to enter (admit_holder). A step reads the source, which it
// may not while another backup holds it half written; the finish only
// detaches from the source, which it may whoever holds it.
enum BackupCall { kStep, kFinish };

int admit_both(lua_State* L, const BackupHandle* backup, BackupCall call) {
    if (backup->running) return SQLITE_MISUSE;
    const ModuleInterface& m = module_of(L);
    int rc = call == kStep ? m.admit(L, backup->source, nullptr, nullptr) : m.admit_holder(L, backup->source);
    if (rc == SQLITE_OK) rc = m.admit_holder(L, backup->destination);
    return rc;
}

// Makes one SQLite call on the backup with both connections entered and
// sealed (run_sealed) and the backup marked as running.
template <class Call>
int call_backup(lua_State* L, BackupHandle* backup, Call call) {
    backup->running = true;
    const int rc = run_sealed(L, backup->source, backup->destination, call);
    backup->running = false;
    return rc;
}

}  // namespace

// backup_init(destination, name, source, name) -> code, backup or nil.
// The names are schema names, "main" when nil or absent. On failure the
// code is the destination's error code (its errmsg says why).
int l_backup_init(lua_State* L) {
    const ModuleInterface& m = module_of(L);
    ConnectionHandle* destination = connection_arg(L, 1);
    const char* destination_name = schema_arg(L, 2);
    ConnectionHandle* source = connection_arg(L, 3);
    const char* source_name = schema_arg(L, 4);

    auto* backup = static_cast<BackupHandle*>(lua_newuserdata(L, sizeof(BackupHandle)));
    backup->kind = &kBackupKind.kind;
    backup->object = nullptr;
    backup->destination = destination;
    backup->source = source;
    backup->anchor = LUA_NOREF;
    backup->running = false;
    const int block = lua_gettop(L);
    m.recheck_open_connection(L, destination, 1);
    m.recheck_open_connection(L, source, 3);

    // SQLite refuses a backup into its own connection; it is asked, for its
    // message, through one entry of the connection.
    ConnectionHandle* second = source == destination ? nullptr : source;
    // Nor does a backup start inside a call that runs SQLite on the
    // destination further up (in one of the destination's callbacks): it
    // answers SQLITE_BUSY, as close does there.
    int rc = m.admit(L, destination, nullptr, nullptr);
    if (rc == SQLITE_OK && destination->L != nullptr) rc = SQLITE_BUSY;
    if (rc == SQLITE_OK && second != nullptr) rc = m.admit(L, second, nullptr, nullptr);
    sqlite3_backup* object = nullptr;
    if (rc == SQLITE_OK) {
        // Anchored before SQLite makes the backup. The allocation may run a
        // finalizer, which may close either connection or start a backup
        // into the destination: both are looked at again.
        backup->anchor = m.anchor_block(L, block);
        if (destination->db == nullptr || source->db == nullptr) {
            m.release_block(L, &backup->anchor);
            m.recheck_open_connection(L, destination, 1);
            m.recheck_open_connection(L, source, 3);
        }
        if (destination->held) rc = SQLITE_LOCKED;
    }
    if (rc == SQLITE_OK) {
        rc = run_sealed(L, destination, second, [&] {
            if (!has_main(destination->db) || !has_main(source->db)) return SQLITE_MISUSE;
            object = sqlite3_backup_init(destination->db, destination_name, source->db, source_name);
            if (object != nullptr) return SQLITE_OK;
            const int code = sqlite3_errcode(destination->db);
            return code != SQLITE_OK ? code : SQLITE_NOMEM;
        });
    }
    if (object == nullptr) {
        m.release_block(L, &backup->anchor);
        push_code(L, rc);
        lua_pushnil(L);
        return 2;
    }
    backup->object = object;
    destination->held = true;
    ++destination->dependents;
    ++source->dependents;
    push_code(L, SQLITE_OK);
    lua_pushvalue(L, block);
    return 2;
}

// backup_step(backup, pages) -> code: OK while pages remain, DONE once all
// are copied, or SQLite's error. `pages` negative or absent copies all.
int l_backup_step(lua_State* L) {
    BackupHandle* backup = backup_arg(L, 1);
    const int pages = lua_isnoneornil(L, 2) ? -1 : check_int(L, 2);
    // Converting the count cannot run a finalizer; the backup is as checked.
    int rc = admit_both(L, backup, kStep);
    if (rc == SQLITE_OK) {
        sqlite3_backup* object = backup->object;
        rc = call_backup(L, backup, [object, pages] { return sqlite3_backup_step(object, pages); });
    }
    push_code(L, rc);
    return 1;
}

int l_backup_remaining(lua_State* L) {
    compat::push_int(L, sqlite3_backup_remaining(backup_arg(L, 1)->object));
    return 1;
}

int l_backup_pagecount(lua_State* L) {
    compat::push_int(L, sqlite3_backup_pagecount(backup_arg(L, 1)->object));
    return 1;
}

// backup_finish(backup) -> code: OK unless a step failed, whose code it
// answers then; 0 for a finished backup. A backup that is not done rolls
// back what it wrote into the destination. Refused (the backup stays open)
// inside a callback of its own step, and by the guards of its connections.
int l_backup_finish(lua_State* L) {
    auto* backup = check_block<BackupHandle>(L, 1, kBackupKind.kind);
    int rc = SQLITE_OK;
    if (backup->object != nullptr && (rc = admit_both(L, backup, kFinish)) == SQLITE_OK) {
        sqlite3_backup* object = backup->object;
        backup->object = nullptr;
        rc = call_backup(L, backup, [object] { return sqlite3_backup_finish(object); });
        backup->destination->held = false;
        --backup->destination->dependents;
        --backup->source->dependents;
        module_of(L).release_block(L, &backup->anchor);
    }
    push_code(L, rc);
    return 1;
}

}  // namespace ext
}  // namespace rook
