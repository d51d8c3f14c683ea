// Admission: every refusal the module makes before it lets a call reach
// SQLite, in one place. Each question has one function; a new entry into
// SQLite, or a new guard, starts here.
//
//   admit, admit_statement, admit_step, shared_cache_refusal, admit_holder
//                        may this call take SQLite into the connection now?
//   enter_connection, leave_connection, pause_between_rows, resume_between_rows
//                        the record of an admitted call, and what it holds
//   stack_needed, stack_suffices, configure_limits
//                        how much C stack a call into SQLite needs
//   learn_shared_cache, relearn_after_step, relearn_databases
//                        which connections are in a shared cache
//   open_refusal         may open run now?
//   close_refusal        may close run now?
//   registration_refused, collation_change_refused, hook_change_refused
//                        may a function, collation or hook change now?
//   setting_change_refused, length_lowering_refused
//                        may a limit or setting change now?
//
// Invariants (asserted in the sanitizer build):
// - ModuleState::depth is the number of admitted calls inside SQLite in the
//   Lua state, and ConnectionHandle::active that number on one connection.
// - ModuleState::shared_active is the sum, over the connections marked
//   shared_cache, of their active calls less those of their exec calls that
//   are between two rows (in the row callback, holding no b-tree).
// - shared_cache goes from false to true at most once and never back while
//   the connection is open, so a call leaves with the mark it was counted by,
//   or was counted again when the mark was set (mark_shared).
#pragma once

#include "core/core.h"

namespace rook {

// ---------------------------------------------------------------------------
// The C stack
// ---------------------------------------------------------------------------

// How deep calls into SQLite may nest in one Lua state (a callback running
// SQL whose callbacks run SQL ...). Every level holds SQLite's and Lua's C
// frames; the stack check bounds what actually runs out, this bounds the
// Lua stack and the work a runaway recursion does before it.
constexpr int kMaxNesting = 50;

// SQLite's deepest recursions that one call controls, measured with SQLite
// 3.40 on x86_64 by the peak of a painted stack:
// - compiling: one level of expression depth takes up to 768 bytes (a chain
//   of BETWEEN; binary operators take 400), so 800 per level of the
//   connection's expression-depth limit;
// - running: LIKE and GLOB recurse once per % or * of the pattern, 128
//   bytes per level, at least two pattern bytes each: 64 bytes per byte of
//   the pattern-length limit, counted as 100.
// A call compiles or runs, never both at once for the same statement, so
// the larger of the two counts, plus room for the module's and Lua's own
// frames and one round of Lua callbacks.
constexpr size_t kStackPerExpressionLevel = 800;
constexpr size_t kStackPerPatternByte = 100;
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kStackBase = 256 * 1024;  // instrumented frames are larger
#else
constexpr size_t kStackBase = 128 * 1024;
#endif

// The pattern-length limit open sets, where SQLite's default (50,000 bytes,
// about 3.2 MB of recursion) would not fit beside the expression depth's
// share: 8,000 bytes of pattern need as much stack as 1,000 levels of
// expression.
constexpr int kLikePatternLimit = 8000;
static_assert(kLikePatternLimit * kStackPerPatternByte <= 1000 * kStackPerExpressionLevel);

// The C stack a call into SQLite on `db` may need under the given limits.
constexpr size_t stack_for_limits(int expression_depth, int pattern_length) {
    const size_t compiling = kStackPerExpressionLevel * static_cast<size_t>(expression_depth > 0 ? expression_depth : 0);
    const size_t running = kStackPerPatternByte * static_cast<size_t>(pattern_length > 0 ? pattern_length : 0);
    return kStackBase + (compiling > running ? compiling : running);
}

// What a call on `db` needs under the limits in force now. SQLite reads its
// limits at every use, and C code may change them at any time between
// calls (sqlite3_limit): so they are read again here, not remembered.
inline size_t stack_needed(sqlite3* db) {
    return stack_for_limits(sqlite3_limit(db, SQLITE_LIMIT_EXPR_DEPTH, -1),
                            sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1));
}

// Sets the connection's limits that open changes (the pattern length) and
// records what no later sqlite3_limit can make it need: the stack for
// SQLite's hard upper bounds of both limits, so that a call with that much
// left is admitted without reading the limits.
void configure_limits(ConnectionHandle* handle);

// Learns the bounds of the calling thread's stack (slow: pthreads may read
// the process's memory map) and returns whether `sp` lies inside them.
bool learn_stack(StackBounds* stack, uintptr_t sp);

// The C stack left below the caller's frame, or SIZE_MAX when the thread's
// stack cannot be measured. The bounds are learnt once per stack: a frame
// address inside the known bounds is on that same stack.
[[gnu::always_inline]] inline size_t stack_left(ModuleState* state) {
    const auto sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    StackBounds* stack = &state->stack;
    if (__builtin_expect(sp - stack->low >= stack->high - stack->low, 0)) {
        if (stack->unknown_set && pthread_equal(stack->unknown, pthread_self())) return SIZE_MAX;
        if (!learn_stack(stack, sp)) return SIZE_MAX;
    }
    return sp - stack->low;
}

// Whether `left` bytes of stack are enough for a call on the connection:
// at once when they would be under any limits (the common case at the top
// of a large stack), else against the limits in force now.
[[gnu::always_inline]] inline bool stack_suffices(const ConnectionHandle* handle, size_t left) {
    return left >= handle->stack_ample || left >= stack_needed(handle->db);
}

// ---------------------------------------------------------------------------
// Entering SQLite
// ---------------------------------------------------------------------------

// The shared-cache part of admit, asked only while a call holding a shared
// cache is inside SQLite further up (ModuleState::shared_active > 0):
// SQLITE_LOCKED for a connection in a shared cache (the call further up may
// hold the cache's mutex, and the nested call would wait for it forever),
// and for SQL that may open a database (may_open_database) on any other
// connection (the database may be that cache); else SQLITE_OK. `text` is
// the SQL the call runs, or `stmt` the statement it steps; both are null
// for a call that runs no SQL of its own (prepare, reset, finalize).
int shared_cache_refusal(const ConnectionHandle* handle, sqlite3_stmt* stmt, const char* text);

// Whether a call may take SQLite into the connection now. Answers
// SQLITE_OK, or the code the call answers instead without calling SQLite:
// SQLITE_MISUSE inside a callback that seals the connection, SQLITE_LOCKED
// while a backup holds it (ConnectionHandle::held), or what
// shared_cache_refusal answers. Raises the nesting error, before anything
// changed, when one more call would nest too deep or leave SQLite less C
// stack than it may need. `stmt` and `text` as for shared_cache_refusal.
// admit_holder asks the same but for the hold: the question of the backup
// that holds the connection, for its own calls.
inline int admit_holder(lua_State* L, const ConnectionHandle* handle, sqlite3_stmt* stmt = nullptr,
                        const char* text = nullptr) {
    ROOK_ASSERT(handle->db != nullptr && handle->active >= handle->between_rows);
    if (handle->sealed) return SQLITE_MISUSE;
    ModuleState* state = handle->module;
    ROOK_ASSERT(state->depth >= 0 && state->shared_active >= 0 && state->shared_active <= state->depth);
    if (__builtin_expect(state->shared_active > 0, 0)) {
        if (const int rc = shared_cache_refusal(handle, stmt, text)) return rc;
    }
    if (state->depth >= kMaxNesting || !stack_suffices(handle, stack_left(state))) {
        raise_error(L, messages::kTooDeep);
    }
    return SQLITE_OK;
}

inline int admit(lua_State* L, const ConnectionHandle* handle, sqlite3_stmt* stmt = nullptr,
                 const char* text = nullptr) {
    if (__builtin_expect(handle->held, 0) && !handle->sealed) return SQLITE_LOCKED;
    return admit_holder(L, handle, stmt, text);
}

// Whether SQL text may open a database into a cache (ATTACH, VACUUM INTO):
// it names one of those keywords in any case. A conservative reading of
// the text, not SQLite's: any mention counts.
bool may_open_database(const char* text);

// SQLITE_OK when SQLite may be given the handle's statement for reset or
// finalize now, or the code to answer instead: SQLITE_MISUSE while the
// statement is running further up the stack, or what admit answers for its
// connection. Only a handle with a statement is asked about its connection
// (which is then open and alive, since SQLite closes no connection with
// statements).
inline int admit_statement(lua_State* L, const StatementHandle* handle) {
    if (handle->running) return SQLITE_MISUSE;
    return admit(L, handle->connection);
}

// admit_statement for step, which runs the statement's SQL.
inline int admit_step(lua_State* L, const StatementHandle* handle) {
    if (handle->running) return SQLITE_MISUSE;
    return admit(L, handle->connection, handle->stmt);
}

// What a connection had recorded before a module call entered it. Every
// function that makes SQLite call back (prepare, step, reset, finalize,
// exec) enters the connection after it was admitted and before the SQLite
// call, and leaves it right after, before anything that can raise, so
// nested calls from callbacks restore the outer call's record.
struct CallRecord {
    lua_State* L;
    int callback_table_index;
};

inline CallRecord enter_connection(lua_State* L, ConnectionHandle* handle) {
    ROOK_ASSERT(handle->db != nullptr && !handle->sealed);
    const CallRecord saved{handle->L, handle->callback_table_index};
    handle->L = L;
    handle->callback_table_index = 0;
    ++handle->active;
    ++handle->module->depth;
    handle->module->shared_active += handle->shared_cache;
    return saved;
}

inline void leave_connection(ConnectionHandle* handle, CallRecord saved) {
    ROOK_ASSERT(handle->active > handle->between_rows && handle->module->depth > 0);
    ROOK_ASSERT(handle->module->shared_active >= handle->shared_cache);
    handle->L = saved.L;
    handle->callback_table_index = saved.callback_table_index;
    --handle->active;
    --handle->module->depth;
    handle->module->shared_active -= handle->shared_cache;
}

// exec's row callback runs between two steps, when SQLite holds no b-tree
// of the connection: while it runs, the exec call does not count as
// holding the connection's shared cache, so that the callback can use the
// cache's other connections.
inline void pause_between_rows(ConnectionHandle* handle) {
    ROOK_ASSERT(handle->active > handle->between_rows);
    ++handle->between_rows;
    handle->module->shared_active -= handle->shared_cache;
}

inline void resume_between_rows(ConnectionHandle* handle) {
    ROOK_ASSERT(handle->between_rows > 0);
    --handle->between_rows;
    handle->module->shared_active += handle->shared_cache;
}

// ---------------------------------------------------------------------------
// Shared caches
// ---------------------------------------------------------------------------

// Marks the connection as in a shared cache if SQLite put the database it
// just opened from `name` into one. Only a URI ("file:...") can ask for a
// shared cache (the module assumes no host enables them for every
// connection), and SQLite alone knows how it read the URI: so it is asked,
// by a second connection opened on the same text, whether the cache is
// shared (the two then use one pager file). The database list starts being
// watched (relearn_databases).
// `flags` and `vfs` are the open's (open: SQLITE_OPEN_READWRITE |
// SQLITE_OPEN_CREATE and the default VFS); the companion's open_v2 can ask
// for a shared cache by flag too, for any name.
void learn_shared_cache(ConnectionHandle* handle, const char* name, int flags, const char* vfs);

// Marks the connection as in a shared cache from the moment an ATTACH made
// it so: called after exec (`text`, its script) and, through
// relearn_after_step, after step, the calls that can change the
// connection's list of databases.
void relearn_databases(ConnectionHandle* handle, const char* text);

// relearn_databases after a step that answered `rc`. A statement that
// attaches or detaches returns no row, and changes the list by one
// database: its length tells, and a connection with nothing attached (the
// common case) needs one look at the list. Nested calls keep `databases`
// up to date for their own changes.
[[gnu::always_inline]] inline void relearn_after_step(ConnectionHandle* handle, int rc) {
    if (rc == SQLITE_ROW || handle->shared_cache) return;
    const int known = handle->databases;
    if (sqlite3_db_name(handle->db, known) != nullptr ||
        (known > 2 && sqlite3_db_name(handle->db, known - 1) == nullptr)) {
        relearn_databases(handle, nullptr);
    }
}

// Whether SQLite may put the database opened from `name` with `flags` into
// a shared cache: a URI, or the shared-cache flag.
inline bool may_share_cache(const char* name, int flags) {
    return sqlite3_strnicmp(name, "file:", 5) == 0 || (flags & SQLITE_OPEN_SHAREDCACHE) != 0;
}

// Whether open may open `name` with `flags` now: SQLITE_LOCKED when it may
// join a shared cache while a call on a connection in one is inside SQLite
// (it may be that cache, and joining it waits for its mutex), else
// SQLITE_OK.
inline int open_refusal(ModuleState* state, const char* name, int flags) {
    if (state->shared_active > 0 && may_share_cache(name, flags)) return SQLITE_LOCKED;
    return SQLITE_OK;
}

// Whether close may close the connection now: SQLITE_BUSY while a call on
// it is in progress (inside one of its callbacks), SQLITE_LOCKED for a
// connection in a shared cache while a call on any such connection is
// inside SQLite (closing takes the cache's mutex), else SQLITE_OK.
inline int close_refusal(const ConnectionHandle* handle) {
    if (handle->L != nullptr || handle->dependents > 0) return SQLITE_BUSY;
    if (handle->shared_cache && handle->module->shared_active > 0) return SQLITE_LOCKED;
    return SQLITE_OK;
}

// ---------------------------------------------------------------------------
// Changing registrations
// ---------------------------------------------------------------------------

// Whether SQLite may be holding SQL functions or collations of the
// connection in a statement it is compiling (see ConnectionHandle), or have
// set its trace or authorizer aside to put back later.
inline bool may_be_compiling(const ConnectionHandle* handle) {
    return handle->sealed || handle->compiling > 0;
}

// Whether create_function must refuse to change a function now: while
// SQLite may be compiling, the statement it builds may already hold the
// function (a deleted one would be freed under it, a scalar swapped for an
// aggregate would be run as either).
inline bool registration_refused(const ConnectionHandle* handle) {
    return may_be_compiling(handle);
}

// Whether create_collation must refuse to change the collation named at
// `name_index` now: while SQLite may be compiling, a statement it builds
// may hold the collation (deleted or replaced, it would compare through
// freed or emptied state). Registering the collation that the
// collation-needed callback is asking for (compared as SQLite compares
// collation names) is the one change allowed then.
inline bool collation_change_refused(lua_State* L, const ConnectionHandle* handle, bool has_callback,
                                     int name_index) {
    if (!may_be_compiling(handle)) return false;
    const char* needed = handle->needed_collation;
    return !(has_callback && needed != nullptr && lua_type(L, name_index) == LUA_TSTRING &&
             sqlite3_stricmp(lua_tostring(L, name_index), needed) == 0);
}

// Whether a hook may be changed now. SQLite sets the trace aside while it
// runs VACUUM and the authorizer while it loads the schema, and puts back
// what it set aside afterwards: a trace removed meanwhile is called through
// a null pointer then, an authorizer removed meanwhile denies everything.
// Both happen inside callbacks that seal the connection, where SQLite
// forbids changing it anyway, so those two hooks cannot change there; but
// the authorizer itself, which SQLite never runs while it loads the
// schema, may still replace or remove itself. Other hooks change any time.
enum HookChange { kAnyTime, kNotWhileSealed, kAuthorizer };

inline bool hook_change_refused(const ConnectionHandle* handle, HookChange change) {
    if (change == kAnyTime || !may_be_compiling(handle)) return false;
    return !(change == kAuthorizer && handle->authorizing);
}

// Whether a limit or an on/off setting of the connection must not change
// now: while a call is inside SQLite on it (from one of its callbacks). The
// statement that call runs was compiled and admitted under the old values,
// and SQLite does not expect them to change under it: a length limit
// lowered under a running CREATE TABLE makes SQLite 3.40 copy a record of
// an uninitialised size; stack-sizing limits raised there would let a LIKE
// later in the statement, or the next statement of an exec script, recurse
// past the stack the call was admitted with. Between calls every change is
// safe (admit reads the limits again).
inline bool setting_change_refused(const ConnectionHandle* handle) {
    return handle->active > 0;
}

// Whether lowering the length limit to `value` must be refused now: while
// the connection has any statement. SQLite 3.40 checks that limit when it
// compiles a blob literal and again when it runs one, and ignores the
// second check's failure: a statement compiled under a higher limit then
// yields NULL for the literal (an INSERT stores NULL and succeeds), and a
// CREATE TABLE copies a record of an uninitialised size into the schema.
// Raising it is always safe, and so is lowering it before the first
// prepare or after the last finalize.
inline bool length_lowering_refused(sqlite3* db, int id, int value) {
    return id == SQLITE_LIMIT_LENGTH && value >= 0 && value < sqlite3_limit(db, id, -1) &&
           sqlite3_next_stmt(db, nullptr) != nullptr;
}

}  // namespace rook
