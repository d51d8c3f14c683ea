// The interface record: what the companion module rooksqlite3.ext reaches
// of this module. rooksqlite3.so keeps its one export, so the companion
// finds the record through the Lua registry: luaopen_rooksqlite3 leaves
// there, under kInterfaceKey, a block holding kInterfaceMagic and the
// record's address. The record starts with a tag that both modules compute
// from their own build; the companion refuses a record whose tag differs
// from its own, so that it never reads the kinds, blocks and routines of
// another build as its own.
//
// The companion compiles the module's headers for the layouts of the
// blocks and their pure inline helpers (numbers, strings, check_block for
// its own kinds), but it never calls a routine of the module's sources
// directly, nor keeps a copy of the module's data: the handle kinds, the
// guards, the registry routines and the callback primitive are all taken
// from the record, so the two modules share one set of them. New entries
// go at the end of their group.
#pragma once

#include "core/admission.h"
#include "core/registry.h"
#include "hooks/hooks.h"
#include "rook_build_id.h"  // generated: ROOK_BUILD_ID

namespace rook {

// Bumped whenever the record's entries or their meaning change.
constexpr int kInterfaceVersion = 2;

// The registry key of the interface block, and the magic it starts with.
constexpr const char kInterfaceKey[] = "rooksqlite3.interface";
constexpr size_t kInterfaceMagicSize = 24;
constexpr const char kInterfaceMagic[kInterfaceMagicSize] = "rooksqlite3 interface";

// What two builds must share to work together. Its shape never changes, so
// that any build can read another's tag and say how they differ.
struct InterfaceTag {
    int interface_version;  // kInterfaceVersion
    int lua_version;        // LUA_VERSION_NUM of the headers built against
    int sqlite_version;     // SQLITE_VERSION_NUMBER of the headers built against
    uint32_t layout;        // a hash of the shared blocks' sizes (kLayout)
    char build[24];         // a hash of the sources (ROOK_BUILD_ID)
};

// A body for the callback primitive across the two modules: a plain
// function and its data in place of a lambda.
struct ErasedBody {
    int (*run)(lua_State* L, const void* data);
    const void* data;
};

struct ModuleInterface {
    InterfaceTag tag;  // first, always

    // The SQLite library the module calls (sqlite3_libversion as it links
    // it): the companion must call the same one.
    const char* (*sqlite_libversion)();

    // Handle kinds and argument checks.
    const HandleKind* connection_kind;
    const HandleKind* statement_kind;
    ConnectionHandle* (*check_connection)(lua_State* L, int index);       // open or closed
    ConnectionHandle* (*check_open_connection)(lua_State* L, int index);  // "connection is closed" otherwise
    StatementHandle* (*check_statement)(lua_State* L, int index);
    int (*check_optional_function)(lua_State* L, int index);
    void (*raise_error)(lua_State* L, const char* message);  // does not return

    // The guards of core/admission.h: whether a call may take SQLite into a
    // connection, the record of a call that was admitted, and whether a
    // registration may change now.
    int (*admit)(lua_State* L, const ConnectionHandle* handle, sqlite3_stmt* stmt, const char* text);
    int (*admit_statement)(lua_State* L, const StatementHandle* handle);
    CallRecord (*enter_connection)(lua_State* L, ConnectionHandle* handle);
    void (*leave_connection)(ConnectionHandle* handle, CallRecord saved);
    bool (*registration_refused)(const ConnectionHandle* handle);
    bool (*collation_change_refused)(lua_State* L, const ConnectionHandle* handle, bool has_callback, int name_index);
    sqlite3* (*recheck_open_connection)(lua_State* L, ConnectionHandle* handle, int index);
    // admit for the backup that holds the connection (ConnectionHandle::held).
    int (*admit_holder)(lua_State* L, const ConnectionHandle* handle);

    // Connections.
    int (*open_connection)(lua_State* L, const char* name, int flags, const char* vfs);

    // The registry.
    ModuleState* (*push_module_state)(lua_State* L);
    void (*get_callback_table)(lua_State* L, void* key);
    CallbackAnchor* (*get_anchor)(lua_State* L, ConnectionHandle* handle, ConnectionKey key);
    void (*keep_anchor)(lua_State* L, ConnectionHandle* handle, ConnectionKey key, int index);
    CallbackAnchor* (*get_named_anchor)(lua_State* L, ConnectionHandle* handle, ConnectionKey table_key,
                                        int name_index);
    void (*store_callback)(lua_State* L, ConnectionHandle* handle, void* key, int value_index);
    void (*push_callbacks)(lua_State* L, ConnectionHandle* handle, CallbackAnchor* anchor, int count);
    void (*restore_callbacks)(lua_State* L, ConnectionHandle* handle, CallbackAnchor* anchor, int count, int first);
    void (*clear_registry_entry)(lua_State* L, void* key);
    int (*anchor_block)(lua_State* L, int index);
    void (*release_block)(lua_State* L, int* anchor);
    void (*push_anchored)(lua_State* L, int anchor);
    HookInstall (*install_hook)(lua_State* L, ConnectionKey key, int arg);

    // Calling back: call_back is the module's callback round (registry.h)
    // for the Lua function under anchor + 1 of `user`.
    int (*call_back)(void* user, CallbackUse use, int on_error, ErasedBody body);
    lua_State* (*push_callback)(ConnectionHandle* handle, void* key);
    int (*call_for_answer)(lua_State* L, int args);
    bool (*push_string_protected)(lua_State* L, const char* bytes, size_t length);
    int (*pop_callback_result)(lua_State* L);
    // The SQL-function fast path (push_stored_function), and the module's
    // dispatcher for the Lua function under anchor + slot of an SQL
    // function in the context-and-array form (functions/functions.h).
    lua_State* (*push_stored_function)(ConnectionHandle* handle, void* key);
    void (*call_lua_function)(sqlite3_context* context, int count, sqlite3_value** args, CallKind kind, int slot);

    // Statements: step and reset with every guard of the module's step and
    // reset, and the column names its arow keeps (statement/statement.h).
    int (*step_statement)(lua_State* L, StatementHandle* handle);
    int (*reset_statement)(lua_State* L, StatementHandle* handle);
    void (*push_column_names)(lua_State* L, const StatementHandle* handle, int n);
};

// The block left in the registry.
struct InterfaceBlock {
    char magic[kInterfaceMagicSize];
    const ModuleInterface* record;
};

// FNV-1a over the sizes and field offsets of the blocks both modules read
// and write.
constexpr uint32_t layout_hash(const size_t* sizes, size_t count) {
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < count; ++i) {
        hash = (hash ^ static_cast<uint32_t>(sizes[i])) * 16777619u;
    }
    return hash;
}
constexpr size_t kLayoutSizes[] = {
    sizeof(ConnectionHandle), offsetof(ConnectionHandle, db), offsetof(ConnectionHandle, module),
    offsetof(ConnectionHandle, statements), offsetof(ConnectionHandle, dependents),
    offsetof(ConnectionHandle, sealed), offsetof(ConnectionHandle, held), sizeof(StatementHandle), offsetof(StatementHandle, stmt),
    offsetof(StatementHandle, older), offsetof(StatementHandle, anchor), offsetof(StatementHandle, running), sizeof(ModuleState),
    offsetof(ModuleState, interface), sizeof(CallbackAnchor), sizeof(FunctionCall), sizeof(CallRecord),
    sizeof(ProtectedCall), sizeof(ModuleInterface), sizeof(InterfaceBlock), kConnectionKeyCount,
};
constexpr uint32_t kLayout = layout_hash(kLayoutSizes, sizeof(kLayoutSizes) / sizeof(kLayoutSizes[0]));

// The tag of the build being compiled.
constexpr InterfaceTag kOwnTag{kInterfaceVersion, LUA_VERSION_NUM, SQLITE_VERSION_NUMBER, kLayout, ROOK_BUILD_ID};
static_assert(sizeof(ROOK_BUILD_ID) <= sizeof(InterfaceTag::build));

// The module's own record, and leaving its block in the registry (the
// module's entry does).
const ModuleInterface* module_interface();
void publish_interface(lua_State* L);

}  // namespace rook
