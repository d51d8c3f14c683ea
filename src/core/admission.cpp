// Admission: the parts of the refusals that are too large to inline.
#include "core/admission.h"

#include <climits>
#include <cstring>

namespace rook {
namespace {

// The limit's hard upper bound, which no sqlite3_limit call can exceed:
// asking for more than it sets it, then the old value goes back.
int hard_limit(sqlite3* db, int id) {
    const int old = sqlite3_limit(db, id, INT_MAX);
    const int hard = sqlite3_limit(db, id, -1);
    sqlite3_limit(db, id, old);
    return hard;
}

// The pager file of database `schema` of `db`, or null: one object per
// cache, which every connection sharing the cache sees.
sqlite3_file* pager_file(sqlite3* db, const char* schema) {
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db, schema, SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK) return nullptr;
    return file;
}

// Whether a connection opened on `name` with `flags` and `vfs` shares the
// cache of database `schema` of `db`. When the probe cannot be opened, or a
// pager cannot be found, the answer is yes: a connection wrongly taken for
// one in a shared cache only sees some nested calls refused.
bool shares_cache_with(sqlite3* db, const char* schema, const char* name, int flags, const char* vfs) {
    sqlite3* probe = nullptr;
    bool shared = true;
    if (sqlite3_open_v2(name, &probe, flags, vfs) == SQLITE_OK) {
        sqlite3_file* mine = pager_file(db, schema);
        shared = mine == nullptr || mine == pager_file(probe, "main");
    }
    sqlite3_close(probe);
    return shared;
}

// Whether attached database `schema` is in a shared cache. A file's cache
// is found again by opening the file with a shared cache on the same VFS:
// the probe joins the cache if it is shared, and makes a cache of its own
// if not. An in-memory database has no name SQLite gives back, so there is
// no asking: it counts as shared.
bool attached_in_shared_cache(sqlite3* db, const char* schema) {
    const char* path = sqlite3_db_filename(db, schema);
    if (path == nullptr || path[0] == '\0') return true;
    sqlite3_vfs* vfs = nullptr;
    if (sqlite3_file_control(db, schema, SQLITE_FCNTL_VFS_POINTER, &vfs) != SQLITE_OK || vfs == nullptr) return true;
    return shares_cache_with(db, schema, path, SQLITE_OPEN_READONLY | SQLITE_OPEN_SHAREDCACHE, vfs->zName);
}

// The length of the connection's database list (main, temp, attached).
int database_count(sqlite3* db) {
    int n = 0;
    while (sqlite3_db_name(db, n) != nullptr) ++n;
    return n;
}

// Sets the mark. The connection's calls in progress were counted without
// it; from now on they leave with it, so they are counted now.
void mark_shared(ConnectionHandle* handle) {
    ROOK_ASSERT(handle->active >= handle->between_rows);
    if (handle->shared_cache) return;
    handle->shared_cache = true;
    handle->module->shared_active += handle->active - handle->between_rows;
}

bool is_identifier_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           static_cast<unsigned char>(c) >= 0x80;
}

// Whether `text` holds `word` (lower case) in any case, not followed by a
// character that would make it part of a longer word.
bool mentions(const char* text, const char* word) {
    const size_t length = std::strlen(word);
    for (const char* p = text; *p != '\0'; ++p) {
        if (sqlite3_strnicmp(p, word, static_cast<int>(length)) == 0 && !is_identifier_char(p[length])) return true;
    }
    return false;
}

}  // namespace

void configure_limits(ConnectionHandle* handle) {
    sqlite3* db = handle->db;
    if (sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1) > kLikePatternLimit) {
        sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, kLikePatternLimit);
    }
    handle->stack_ample = stack_for_limits(hard_limit(db, SQLITE_LIMIT_EXPR_DEPTH),
                                           hard_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH));
}

bool learn_stack(StackBounds* stack, uintptr_t sp) {
    void* base = nullptr;
    size_t size = 0;
    bool known = false;
#if defined(__GLIBC__) || defined(__linux__)
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        known = pthread_attr_getstack(&attr, &base, &size) == 0;
        pthread_attr_destroy(&attr);
    }
#endif
    const auto low = reinterpret_cast<uintptr_t>(base);
    if (known && sp > low && sp - low < size) {
        stack->low = low;
        stack->high = low + size;
        return true;
    }
    stack->unknown = pthread_self();
    stack->unknown_set = true;
    return false;
}

int shared_cache_refusal(const ConnectionHandle* handle, sqlite3_stmt* stmt, const char* text) {
    const int own = handle->active - handle->between_rows;
    if (handle->shared_cache) return handle->module->shared_active > own ? SQLITE_LOCKED : SQLITE_OK;
    if (stmt != nullptr) text = sqlite3_sql(stmt);
    return may_open_database(text) ? SQLITE_LOCKED : SQLITE_OK;
}

bool may_open_database(const char* text) {
    return text != nullptr && (mentions(text, "attach") || mentions(text, "vacuum"));
}

// The probe runs only after the open succeeded: had the cache's mutex been
// held further up, the open would not have returned (open_refusal keeps it
// from being tried then).
void learn_shared_cache(ConnectionHandle* handle, const char* name, int flags, const char* vfs) {
    sqlite3* db = handle->db;
    handle->databases = database_count(db);
    if (!may_share_cache(name, flags)) return;
    if (shares_cache_with(db, "main", name, flags, vfs)) mark_shared(handle);
}

// A marked connection stays marked. An unmarked one has only private
// caches, which no other connection can be holding, and a database that
// an ATTACH just opened is held by no call further up either (the ATTACH
// would have waited for it): so the probes cannot wait here.
//
// The count of databases tells a change made by one statement (an ATTACH
// adds one, a DETACH removes one). A script may detach and attach in one
// exec call and keep the count: when it mentions ATTACH and there are
// attached databases, they are all looked at again.
void relearn_databases(ConnectionHandle* handle, const char* text) {
    if (handle->shared_cache || handle->db == nullptr) return;
    sqlite3* db = handle->db;
    const int known = handle->databases;
    const bool changed = sqlite3_db_name(db, known) != nullptr || (known > 0 && sqlite3_db_name(db, known - 1) == nullptr);
    if (!changed && !(known > 2 && text != nullptr && mentions(text, "attach"))) return;
    handle->databases = database_count(db);
    ROOK_ASSERT(handle->databases >= 2);
    for (int i = 2; i < handle->databases; ++i) {
        if (attached_in_shared_cache(db, sqlite3_db_name(db, i))) {
            mark_shared(handle);
            return;
        }
    }
}

}  // namespace rook
