// create_function, the SQL-function dispatcher and the aggregate helpers.
#include "functions/functions.h"

#include <cstdio>

#include "core/admission.h"

namespace rook {
namespace {

// Reports the error value on top of the stack as the call's SQL error and
// on standard error, without converting anything in place (a number's
// string form is built in a local buffer), so nothing here can raise.
void report_function_error(lua_State* L, sqlite3_context* context) {
    const char* message = nullptr;
    size_t length = 0;
    char number[64];
    switch (lua_type(L, -1)) {
        case LUA_TSTRING:
            message = lua_tolstring(L, -1, &length);
            break;
        case LUA_TNUMBER: {
            length = static_cast<size_t>(compat::format_number(L, -1, number, sizeof number));
            message = number;
            break;
        }
        default:
            break;
    }
    std::fprintf(stderr, messages::kUserFunctionError,
                 message ? message : "(null)");
    sqlite3_result_error(context, message, clamp_length(length));
}

}  // namespace

// Runs the Lua function under anchor + `slot` for one call of an SQL
// function in the role `kind`: f(context[, count, array]). Its arguments
// are light userdata and a number, whose pushes cannot raise, so the
// function itself is called under lua_pcall, without the trampoline. The
// call is linked into the module state while it runs, which is what makes
// its context and argument array acceptable to the result and value
// functions. The module's roles use slot kind + 1; the companion's window
// roles have slots of their own.
void call_lua_function(sqlite3_context* context, int count, sqlite3_value** args, CallKind kind, int slot) {
    auto* anchor = static_cast<CallbackAnchor*>(sqlite3_user_data(context));
    ConnectionHandle* handle = anchor->connection;
    lua_State* L = push_stored_function(handle, callback_key(anchor, slot));
    if (L == nullptr) {
        sqlite3_result_error(context, messages::kOutsideCall, -1);
        return;
    }
    if (lua_isnil(L, -1)) {
        lua_pop(L, 1);
        std::fputs(messages::kNullFunction, stderr);
        return;
    }
    ModuleState* state = handle->module;
    FunctionCall call{context, args, count, kind, state->calls};
    state->calls = &call;
    lua_pushlightuserdata(L, context);
    if (args != nullptr) {
        compat::push_int(L, count);
        lua_pushlightuserdata(L, args);
    }
    const int status = lua_pcall(L, args != nullptr ? 3 : 1, 0, 0);
    state->calls = call.outer;
    if (status != 0) {
        report_function_error(L, context);
        lua_pop(L, 1);
    }
}

namespace {

void func_callback_wrapper(CallKind kind, sqlite3_context* context, int count, sqlite3_value** args) {
    call_lua_function(context, count, args, kind, kind + 1);
}

void func_scalar_callback(sqlite3_context* context, int count, sqlite3_value** args) {
    func_callback_wrapper(kScalar, context, count, args);
}

void func_step_callback(sqlite3_context* context, int count, sqlite3_value** args) {
    func_callback_wrapper(kStep, context, count, args);
}

void func_final_callback(sqlite3_context* context) {
    func_callback_wrapper(kFinal, context, 0, nullptr);
}

// The running call of an aggregate's step or final role: SQLite's
// aggregate accessors dereference state a scalar call does not have.
FunctionCall* check_aggregate_context(lua_State* L, int index) {
    FunctionCall* call = check_context(L, index);
    if (call->kind == kScalar) luaL_argerror(L, index, messages::kScalarContext);
    return call;
}

}  // namespace

FunctionCall* check_context(lua_State* L, int index) {
    void* p = lua_touserdata(L, index);
    // A full userdata's block never equals a live SQLite context.
    if (p != nullptr) {
        for (FunctionCall* call = module_state(L)->calls; call; call = call->outer) {
            if (call->context == p) return call;
        }
        luaL_argerror(L, index, messages::kStaleContext);
    }
    compat::type_error(L, index, messages::kExpectedUserdata);
}

sqlite3_value* check_argument(lua_State* L, int array_arg, int index_arg) {
    void* p = lua_touserdata(L, array_arg);
    if (p == nullptr) compat::type_error(L, array_arg, messages::kExpectedUserdata);
    FunctionCall* call = module_state(L)->calls;
    while (call != nullptr && call->args != p) call = call->outer;
    if (call == nullptr) luaL_argerror(L, array_arg, messages::kStaleArguments);
    const int index = check_int(L, index_arg);
    if (index < 0 || index >= call->arg_count) luaL_argerror(L, index_arg, messages::kArgumentIndex);
    return call->args[index];
}

// create_function(db, name, nargs, scalar, step, final) -> code. The order
// of its steps is part of its contract: the name's anchor is found or made
// first (get_named_anchor, before any check), then the three callback
// arguments are checked, then they are stored, and only then are the name
// and the argument count checked; a bad name or count raises with the new
// functions stored.
//
// While SQLite may be compiling on the connection (registration_refused),
// the change is refused with SQLITE_BUSY: nothing is stored then but the
// anchor, and the name and count are still checked.
//
// When SQLite refuses to replace a function that running statements use
// (SQLITE_BUSY), the Lua functions stored before are put back: those
// statements go on calling the registration SQLite kept, which must find
// what it found. A combination of roles that SQLite refuses keeps the new
// functions stored, and an earlier registration of the name calls them.
int l_create_function(lua_State* L) {
    const int top = lua_gettop(L);
    ConnectionHandle* handle = check_open_connection(L, 1);
    CallbackAnchor* anchor = get_named_anchor(L, handle, kFunctionNamesKey, 2);
    const int scalar = check_optional_function(L, 4);
    const int step = check_optional_function(L, 5);
    const int final = check_optional_function(L, 6);
    const bool refused = registration_refused(handle);
    int saved = 0;
    if (!refused) {
        push_callbacks(L, handle, anchor, 3);
        saved = lua_gettop(L) - 2;
        for (int role = 0; role < 3; ++role) {
            store_callback(L, handle, callback_key(anchor, role + 1), given_argument(4 + role, top));
        }
    }
    const char* name = luaL_checklstring(L, 2, nullptr);
    const int nargs = check_int(L, 3);
    sqlite3* db = recheck_open_connection(L, handle, 1);
    if (refused) {
        push_code(L, SQLITE_BUSY);
        return 1;
    }
    const int rc = sqlite3_create_function(db, name, nargs, SQLITE_UTF8, anchor,
                                           scalar ? func_scalar_callback : nullptr,
                                           step ? func_step_callback : nullptr,
                                           final ? func_final_callback : nullptr);
    if (rc == SQLITE_BUSY) restore_callbacks(L, handle, anchor, 3, saved);
    push_code(L, rc);
    return 1;
}

int l_aggregate_count(lua_State* L) {
    compat::push_int(L, sqlite3_aggregate_count(check_aggregate_context(L, 1)->context));
    return 1;
}

// A light userdata naming the aggregate group being computed.
int l_aggregate_context(lua_State* L) {
    lua_pushlightuserdata(L, sqlite3_aggregate_context(check_aggregate_context(L, 1)->context, 1));
    return 1;
}

}  // namespace rook
