// The module's interface record for rooksqlite3.ext (core/interface.h).
#include "core/interface.h"

#include <cstring>

#include "connection/connection.h"
#include "functions/functions.h"
#include "statement/statement.h"

namespace rook {
namespace {

// Asks only for a block of the connection kind; open_connection_block below goes through
// check_open_connection instead.
ConnectionHandle* connection_block(lua_State* L, int index) {
    return check_block<ConnectionHandle>(L, index, kConnectionKind);
}

ConnectionHandle* open_connection_block(lua_State* L, int index) {
    return check_open_connection(L, index);
}

StatementHandle* statement_block(lua_State* L, int index) {
    return check_statement_handle(L, index);
}

void raise(lua_State* L, const char* message) {
    raise_error(L, message);
}

int admit_call(lua_State* L, const ConnectionHandle* handle, sqlite3_stmt* stmt, const char* text) {
    return admit(L, handle, stmt, text);
}

int admit_holder_call(lua_State* L, const ConnectionHandle* handle) {
    return admit_holder(L, handle);
}

// Gives call_back, which takes any callable, one fixed signature that fits a function pointer in
// the record. The lambda copies `body` but hands body.data on as it stands, so whatever that
// refers to must last until this call returns.
int erased_call_back(void* user, CallbackUse use, int on_error, ErasedBody body) {
    return call_back(user, use, on_error, [body](lua_State* L) { return body.run(L, body.data); });
}

// The entries are matched to ModuleInterface's fields by position alone. connection_block and
// open_connection_block have the same signature, so swapping them would still compile and exchange
// the two checks.
const ModuleInterface kInterface{
    kOwnTag,
    sqlite3_libversion,
    &kConnectionKind,
    &kStatementKind,
    connection_block,
    open_connection_block,
    statement_block,
    check_optional_function,
    raise,
    admit_call,
    admit_statement,
    enter_connection,
    leave_connection,
    registration_refused,
    collation_change_refused,
    recheck_open_connection,
    admit_holder_call,
    open_connection,
    push_module_state,
    get_callback_table,
    get_anchor,
    keep_anchor,
    get_named_anchor,
    store_callback,
    push_callbacks,
    restore_callbacks,
    clear_registry_entry,
    anchor_block,
    release_block,
    push_anchored,
    install_companion_hook,
    erased_call_back,
    push_callback,
    call_for_answer,
    push_string_protected,
    pop_callback_result,
    push_stored_function,
    call_lua_function,
    step_statement,
    reset_statement,
    push_column_names,
};

}  // namespace

const ModuleInterface* module_interface() {
    return &kInterface;
}

void publish_interface(lua_State* L) {
    auto* block = static_cast<InterfaceBlock*>(lua_newuserdata(L, sizeof(InterfaceBlock)));
    std::memcpy(block->magic, kInterfaceMagic, kInterfaceMagicSize);
    // The block holds only a pointer to the static record, so collecting the userdata frees
    // nothing of the record.
    block->record = &kInterface;
    // Pops the userdata, leaving the stack as it was; the registry entry now keeps the block
    // alive. Loading again in the same Lua state replaces it with a block pointing to the same
    // record.
    lua_setfield(L, LUA_REGISTRYINDEX, kInterfaceKey);
}

}  // namespace rook
