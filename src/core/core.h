// Handle blocks, argument checks and the number and string conventions that
// every Lua-visible function of the module uses.
//
// Error discipline: Lua raises errors with longjmp, so a function that calls
// a Lua API routine that can raise holds no object with a destructor at that
// point. Everything here is plain records and free functions.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <sqlite3.h>

#include "core/compat.h"
#include "core/messages.h"

namespace rook {

// Invariants, checked in the sanitizer build (ROOK_CHECKS), where the suite
// runs, and compiled out elsewhere: a broken one aborts where it breaks.
#if defined(ROOK_CHECKS)
[[noreturn]] void invariant_failed(const char* condition, const char* file, int line);
#define ROOK_ASSERT(condition) \
    ((condition) ? static_cast<void>(0) : ::rook::invariant_failed(#condition, __FILE__, __LINE__))
#else
#define ROOK_ASSERT(condition) static_cast<void>(sizeof(condition))
#endif

// ---------------------------------------------------------------------------
// Handle kinds
// ---------------------------------------------------------------------------

// Every handle block starts with a pointer to one of these module-private
// constants. A block is accepted as a handle of some kind only when its size
// is the kind's block size and this marker points at the kind's constant, so
// a foreign or light userdata is never read as one of ours.
struct HandleKind {
    const char* name;  // the expected-type text of the argument error
};

extern const HandleKind kConnectionKind;
extern const HandleKind kStatementKind;

struct FunctionCall;
struct ModuleInterface;
struct StatementHandle;

// The C stack of the thread that last entered SQLite through the module:
// [low, high) when known. A thread whose stack pthreads cannot tell (a
// host's own fiber stacks) is recorded in `unknown` and not measured.
struct StackBounds {
    uintptr_t low;
    uintptr_t high;
    pthread_t unknown;
    bool unknown_set;
};

// Shared by all coroutines of one Lua state: kept in the registry and as
// upvalue 1 of every module function.
struct ModuleState {
    FunctionCall* calls;  // the SQL-function calls running, innermost first
    const void* pending;  // the call the trampoline may run next
    int depth;            // module calls inside SQLite, nested in each other
    int shared_active;    // of those, the ones holding a shared cache (core/admission.h)
    StackBounds stack;
    const ModuleInterface* interface;  // what rooksqlite3.ext reaches (core/interface.h)
};

// One SQLite connection. `db` is null once a close succeeded. `L` is the Lua
// state of the module call that is running SQLite on this connection, null
// between calls; `callback_table_index` is the stack index in that call at
// which the callback table (and the trampoline above it) were cached, 0 when
// not cached yet.
//
// What the refusals of core/admission.h read:
// - `sealed` is set while a callback runs inside which SQLite forbids any
//   use of the connection (the authorizer, collation-needed, collation,
//   commit, progress and busy callbacks); `compiling` counts the prepare
//   calls compiling SQL on it; `authorizing` is set inside the authorizer,
//   `needed_collation` inside collation-needed (the name it asks for).
// - `shared_cache` is set once SQLite put one of the connection's databases
//   into a shared cache; `databases`, the length of its database list when
//   last looked at, tells when an ATTACH or DETACH may have changed that.
// - `active` counts the module calls inside SQLite on the connection, and
//   `between_rows` those of them that are exec calls in their row callback.
// - `stack_ample` is the C stack with which a call is admitted whatever the
//   connection's limits are now (see stack_suffices).
//
// `statements` lists the connection's statement handles that hold a
// statement, newest first (linked through StatementHandle::newer and
// `older`), so that every one can be found and finalized, also one the
// program no longer refers to. `dependents` counts the open handles of the
// companion module's kinds (backups, blobs) that use the connection: close
// refuses with SQLITE_BUSY while there are any (close_refusal).
//
// `held` is set while a backup of the companion writes into one of the
// connection's databases. SQLite keeps a write transaction of its own open
// on the destination from the backup's first step to its finish, and any
// other use of the connection meanwhile may commit, roll back or read it
// half made: so every call that would take SQLite into a held connection
// answers SQLITE_LOCKED, but the backup's own (admit_holder).
struct ConnectionHandle {
    const HandleKind* kind;
    sqlite3* db;
    lua_State* L;
    int callback_table_index;
    ModuleState* module;
    const char* needed_collation;
    size_t stack_ample;
    int compiling;
    int active;
    int between_rows;
    int databases;
    StatementHandle* statements;
    int dependents;
    bool sealed;
    bool authorizing;
    bool shared_cache;
    bool held;
};

// One prepared statement. `stmt` is null when compilation produced none and
// after `finalize`. `running` is set while a step, reset or finalize of the
// statement is inside SQLite; nested calls then see no statement. `on_row`
// is set only while the latest step answered SQLITE_ROW: after a step that
// failed midway SQLite still reports the columns of the row it was making,
// whose registers it has already released.
//
// While it holds a statement the block is anchored in the registry
// (`anchor`, a reference; LUA_NOREF otherwise) and linked into its
// connection's `statements`; finalize undoes both.
struct StatementHandle {
    const HandleKind* kind;
    ConnectionHandle* connection;
    sqlite3_stmt* stmt;
    StatementHandle* newer;
    StatementHandle* older;
    int anchor;
    bool running;
    bool on_row;
};

// ---------------------------------------------------------------------------
// Number conventions
// ---------------------------------------------------------------------------

// Integer conversion: truncate toward zero to 64 bits and keep the low 32
// bits as a signed value. NaN, the infinities and magnitudes of 2^63 or more
// give 0. Written so that no input has undefined behaviour.
constexpr int32_t to_int32(lua_Number n) noexcept {
    if (!(n > -9223372036854775808.0 && n < 9223372036854775808.0)) return 0;
    const auto wide = static_cast<uint64_t>(static_cast<int64_t>(n));
    return static_cast<int32_t>(static_cast<uint32_t>(wide & 0xffffffffu));
}

// Integral test: the number equals its integer conversion, which holds
// exactly for the whole numbers from -2^31 to 2^31 - 1 (negative zero too).
constexpr bool is_integral(lua_Number n, int32_t* out) noexcept {
    const int32_t i = to_int32(n);
    *out = i;
    return static_cast<lua_Number>(i) == n;
}

// Constant evaluation refuses undefined behaviour, so these also prove that
// the conversion has none for the awkward inputs.
static_assert(to_int32(2.9) == 2 && to_int32(-2.9) == -2);
static_assert(to_int32(2147483648.0) == INT32_MIN);
static_assert(to_int32(4294967296.0 + 5) == 5 && to_int32(4294967295.0) == -1);
static_assert(to_int32(__builtin_nan("")) == 0);
static_assert(to_int32(__builtin_inf()) == 0 && to_int32(-__builtin_inf()) == 0);
static_assert(to_int32(9223372036854775808.0) == 0 && to_int32(-9223372036854775808.0) == 0);
static_assert(to_int32(9223372036854774784.0) == -1024);  // 2^63 - 1024
static_assert(to_int32(-0.0) == 0);

// The integer conversion of a Lua integer (5.3, 5.4): its low 32 bits, what
// truncating it changes nothing of.
constexpr int32_t low_int32(int64_t n) noexcept {
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(n) & 0xffffffffu));
}
static_assert(low_int32(INT64_MIN) == 0 && low_int32(-1) == -1 && low_int32(4294967301) == 5);

// The integer conversion of the number (or numeric string) at `index`,
// whose value as a double is `n`: a Lua integer, or a string that reads as
// one, exactly (from 5.3 on); every other number through `n`.
inline int32_t to_int32_of(lua_State* L, int index, lua_Number n) {
    if constexpr (compat::kIntegers) {
        int64_t integer;
        if (compat::to_integer_reading(L, index, &integer)) return low_int32(integer);
    }
    return to_int32(n);
}

// An integer argument.
inline int32_t check_int(lua_State* L, int index) {
    return to_int32_of(L, index, luaL_checknumber(L, index));
}

// The integer conversion of a value already known to be a number or a
// numeric string (a callback's answer).
inline int32_t to_int32_at(lua_State* L, int index) {
    return to_int32_of(L, index, lua_tonumber(L, index));
}

// A 64-bit SQLite integer as a Lua value: an integer from 5.3 on; under 5.1
// and 5.2 a number, exact up to 2^53 in magnitude, the nearest double beyond.
inline void push_int64(lua_State* L, sqlite3_int64 value) {
    compat::push_int64(L, value);
}

inline void push_code(lua_State* L, int code) {
    compat::push_int(L, code);
}

// Pushes `length` bytes at `bytes`; a null pointer (SQLite's answer for an
// empty text or blob) becomes the empty string. Only for bytes that nothing
// a finalizer can do will free (a callback's own arguments); see
// push_sqlite_bytes below.
inline void push_bytes(lua_State* L, const void* bytes, int length) {
    if (bytes == nullptr || length <= 0) {
        lua_pushlstring(L, "", 0);
    } else {
        lua_pushlstring(L, static_cast<const char*>(bytes), static_cast<size_t>(length));
    }
}

// Bytes that SQLite owns: a column's value or name, an error message.
struct Bytes {
    const void* data;  // null for none
    size_t length;
};

inline Bytes c_string(const char* text) {
    return {text, text ? std::strlen(text) : 0};
}

// Pushes bytes that SQLite owns as a Lua string. Making a Lua string may
// first run a finalizer, and a finalizer may step, reset or finalize the
// statement or close the connection that owns the bytes. So the bytes are
// copied into memory of our own before any Lua call: onto the C stack when
// short; otherwise into a userdata made first, after which `fetch` is
// asked for them again, as they may have changed or gone meanwhile (none
// pushes the empty string). `fetch` must not call Lua.
constexpr size_t kShortCopy = 1024;

template <class Fetch>
inline void push_sqlite_bytes(lua_State* L, Fetch fetch) {
    Bytes bytes = fetch();
    if (bytes.data == nullptr) bytes.length = 0;
    if (bytes.length <= kShortCopy) {
        char copy[kShortCopy];
        if (bytes.length > 0) std::memcpy(copy, bytes.data, bytes.length);
        lua_pushlstring(L, copy, bytes.length);
        return;
    }
    for (;;) {
        const size_t room = bytes.length;
        void* buffer = lua_newuserdata(L, room);
        bytes = fetch();
        if (bytes.data == nullptr) bytes.length = 0;
        if (bytes.length <= room) {
            if (bytes.length > 0) std::memcpy(buffer, bytes.data, bytes.length);
            lua_pushlstring(L, static_cast<const char*>(buffer), bytes.length);
            lua_replace(L, -2);
            return;
        }
        lua_pop(L, 1);
    }
}

inline void push_string_or_nil(lua_State* L, const char* text) {
    if (text) {
        lua_pushstring(L, text);
    } else {
        lua_pushnil(L);
    }
}

// A string argument with its full byte length: the length luaL_checklstring
// reports is the raw length of the (converted) string.
inline const char* check_bytes(lua_State* L, int index, size_t* length) {
    return luaL_checklstring(L, index, length);
}

// SQLite's int-sized lengths, for the few calls that take no 64-bit length.
inline int clamp_length(size_t length) {
    return length > 0x7fffffff ? 0x7fffffff : static_cast<int>(length);
}

// ---------------------------------------------------------------------------
// Argument checks
// ---------------------------------------------------------------------------

// Raises the argument error for a value that is not a block of `kind`.
[[noreturn]] inline void raise_kind_error(lua_State* L, int index, const HandleKind& kind) {
    if (!lua_isuserdata(L, index)) compat::type_error(L, index, messages::kExpectedUserdata);
    compat::type_error(L, index, kind.name);
}

// A block of the given kind at `index`, or the argument error.
template <class Block>
inline Block* check_block(lua_State* L, int index, const HandleKind& kind) {
    void* p = lua_touserdata(L, index);
    // The length is 0 for a light userdata, so this also rejects those.
    if (p == nullptr || compat::raw_length(L, index) != sizeof(Block) ||
        static_cast<Block*>(p)->kind != &kind) {
        raise_kind_error(L, index, kind);
    }
    return static_cast<Block*>(p);
}

// A connection that is still open; raises "connection is closed" otherwise.
inline ConnectionHandle* check_open_connection(lua_State* L, int index) {
    auto* handle = check_block<ConnectionHandle>(L, index, kConnectionKind);
    if (handle->db == nullptr) luaL_argerror(L, index, messages::kClosed);
    return handle;
}

// The database of an open connection; raises like check_open_connection.
inline sqlite3* check_open_db(lua_State* L, int index) {
    return check_open_connection(L, index)->db;
}

inline StatementHandle* check_statement_handle(lua_State* L, int index) {
    return check_block<StatementHandle>(L, index, kStatementKind);
}

// The statement to hand SQLite, or null: when compilation produced none,
// after finalize, and while the statement's own step, reset or finalize is
// in progress further up the stack.
inline sqlite3_stmt* statement_of(const StatementHandle* handle) {
    return handle->running ? nullptr : handle->stmt;
}

// The statement whose current row may be read, or null when no row is
// current (nor, then, any statement to read from).
inline sqlite3_stmt* row_of(const StatementHandle* handle) {
    return handle->on_row ? handle->stmt : nullptr;
}

// The statement of a statement handle at `index`, or null when SQLite must
// not be given one (see statement_of); raises only for a wrong argument.
inline sqlite3_stmt* check_stmt_or_null(lua_State* L, int index) {
    return statement_of(check_statement_handle(L, index));
}

// 0 for none or nil, 1 for a function, the "nil, none or function" type
// error for anything else.
int check_optional_function(lua_State* L, int index);

// Empties the stack of the running C function and raises `message` exactly.
[[noreturn]] void raise_error(lua_State* L, const char* message);

}  // namespace rook
