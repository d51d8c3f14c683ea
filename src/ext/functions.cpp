// The companion's SQL functions.
//
// In the module's context-and-array form, run by the module's own
// dispatcher: SQL functions and aggregates with function flags
// (create_function_v2) and window functions (create_window_function).
// They share the module's anchor per name, whose slots 1 to 3 hold the
// scalar, step and final functions; the window roles value and inverse
// take slots 4 and 5.
//
// In values mode (create_function_values, create_window_function_values,
// create_collation_values), the companion's dispatchers hand the Lua
// function its SQL arguments as Lua values and take what it returns as the
// result. An aggregate's state is a Lua value that step and inverse answer
// and value and final receive; the dispatcher keeps it per group, in the
// connection's callback table under the group's aggregate-context address.
// Values-mode functions have an anchor per name and argument count, as
// SQLite has a registration per name and argument count.
#include <climits>
#include <cstring>

#include "core/typed_read.h"
#include "ext/ext.h"
#include "ext/values.h"

namespace rook {
namespace ext {
namespace {

// A function's roles, each under callback key anchor + slot.
enum Slot : int { kScalarSlot = 1, kStepSlot = 2, kFinalSlot = 3, kValueSlot = 4, kInverseSlot = 5 };
constexpr int kSlots = 5;
static_assert(sizeof(CallbackAnchor) > kSlots, "callback keys must point inside the anchor");

// The function flags SQLite takes beside the text encoding.
constexpr int kFunctionFlags = SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY | SQLITE_INNOCUOUS;

// A flags argument: nil or absent is none; other bits are refused.
int flags_arg(lua_State* L, int index) {
    if (lua_isnoneornil(L, index)) return 0;
    const int flags = check_int(L, index);
    if ((flags & ~kFunctionFlags) != 0) luaL_argerror(L, index, messages::kFunctionFlags);
    return flags;
}

// The stack index of a callback argument that is a function, else 0
// (store nil); raises the module's error for anything but nil or a
// function.
int function_arg(lua_State* L, int index) {
    return module_of(L).check_optional_function(L, index) ? index : 0;
}

CallbackAnchor* anchor_of(sqlite3_context* context) {
    return static_cast<CallbackAnchor*>(sqlite3_user_data(context));
}

// Stores the Lua functions at the stack indices `functions` (0: nil) under
// the anchor's slots 1 to kSlots and registers with `reg(db)`, as the
// module's create_function does: refused with SQLITE_BUSY, storing nothing,
// while SQLite may be compiling on the connection; when SQLite answers
// SQLITE_BUSY (a function in use by running statements), the functions
// stored before are put back.
template <class Register>
int install(lua_State* L, ConnectionHandle* handle, CallbackAnchor* anchor, const int (&functions)[kSlots],
            Register reg) {
    const ModuleInterface& m = module_of(L);
    const bool refused = m.registration_refused(handle);
    int saved = 0;
    if (!refused) {
        m.push_callbacks(L, handle, anchor, kSlots);
        saved = lua_gettop(L) - kSlots + 1;
        for (int k = 0; k < kSlots; ++k) m.store_callback(L, handle, callback_key(anchor, k + 1), functions[k]);
    }
    sqlite3* db = m.recheck_open_connection(L, handle, 1);
    if (refused) return SQLITE_BUSY;
    const int rc = reg(db);
    if (rc == SQLITE_BUSY) m.restore_callbacks(L, handle, anchor, kSlots, saved);
    return rc;
}

// --- The context-and-array form ------------------------------------------------

template <CallKind Kind, int Slot>
void context_call(sqlite3_context* context, int count, sqlite3_value** args) {
    module_of(anchor_of(context)->connection).call_lua_function(context, count, args, Kind, Slot);
}

template <CallKind Kind, int Slot>
void context_final_call(sqlite3_context* context) {
    context_call<Kind, Slot>(context, 0, nullptr);
}

// --- Values mode -----------------------------------------------------------------

enum class Role { kScalar, kStep, kValue, kFinal };

// What SQLite keeps for an aggregate group (zeroed when made): its state
// when that is nil, a boolean or a number, which need no Lua storage;
// whether the callback table holds the state under the group's address
// (any other value); and whether a call of the group failed, after which
// no Lua function of the group runs again.
enum class StateKind : unsigned char { kNil = 0, kFalse, kTrue, kReal, kInteger, kStored };

struct Group {
    lua_Number real;
    int64_t integer;
    StateKind kind;
    bool entry;
    bool failed;
};

// An argument as push_read reads it, for the companion (SQLite gives no
// other type codes than the five; the module's guard for them raises
// through the module).
struct Argument : ArgumentSource {
    static constexpr const char* kUnknownType = nullptr;
};

// Calls with up to this many arguments, all numbers or NULL, push nothing
// that allocates: they run straight under lua_pcall in the room the
// running module call was granted.
constexpr int kDirectArguments = 4;

// Pushes the group's state (nil for none); a stored one from the callback
// table at `table`. Raw reads only.
void push_state(lua_State* L, int table, const Group* group) {
    switch (group ? group->kind : StateKind::kNil) {
        case StateKind::kNil:
            lua_pushnil(L);
            break;
        case StateKind::kFalse:
        case StateKind::kTrue:
            lua_pushboolean(L, group->kind == StateKind::kTrue);
            break;
        case StateKind::kReal:
            lua_pushnumber(L, group->real);
            break;
        case StateKind::kInteger:
            push_int64(L, group->integer);
            break;
        case StateKind::kStored:
            lua_pushlightuserdata(L, const_cast<Group*>(group));
            lua_rawget(L, table);
            break;
    }
}

// Forgets the group's state: a store of nil under an existing key, which
// never allocates.
void drop_state(lua_State* L, int table, Group* group) {
    if (group == nullptr) return;
    group->kind = StateKind::kNil;
    if (!group->entry) return;
    lua_pushlightuserdata(L, group);
    lua_pushnil(L);
    lua_rawset(L, table);
    group->entry = false;
}

// Keeps the value on top of the stack as the group's state and pops it.
// False, leaving the value in place and the state as it was, when the
// value needs a new key in the callback table (a store that may allocate)
// and `may_allocate` is false; a store under the group's existing key, or
// of nil, never allocates.
bool keep_state(lua_State* L, int table, Group* group, bool may_allocate) {
    switch (lua_type(L, -1)) {
        case LUA_TNIL:
            group->kind = StateKind::kNil;
            break;
        case LUA_TBOOLEAN:
            group->kind = lua_toboolean(L, -1) ? StateKind::kTrue : StateKind::kFalse;
            break;
        case LUA_TNUMBER: {
            int64_t integer = 0;
            if (compat::to_exact_integer(L, -1, &integer)) {
                group->kind = StateKind::kInteger;
                group->integer = integer;
            } else {
                group->kind = StateKind::kReal;
                group->real = lua_tonumber(L, -1);
            }
            break;
        }
        default:
            if (!group->entry && !may_allocate) return false;
            lua_pushlightuserdata(L, group);
            lua_insert(L, -2);
            lua_rawset(L, table);
            group->entry = true;
            group->kind = StateKind::kStored;
            return true;
    }
    lua_pop(L, 1);
    if (group->entry) {
        lua_pushlightuserdata(L, group);
        lua_pushnil(L);
        lua_rawset(L, table);
        group->entry = false;
    }
    return true;
}

// The call's result from the value on top of the stack, which it pops.
// Allocates nothing and raises nothing. A number, the common answer, is
// written here; other values through write_lua_value.
[[gnu::noinline]] void set_other_result(lua_State* L, sqlite3_context* context) {
    int rc = SQLITE_OK;
    if (!write_lua_value(L, lua_gettop(L), ResultSink{context}, &rc)) {
        sqlite3_result_error(context, messages::kValuesResult, -1);
    }
    lua_settop(L, -2);
}

inline void set_result(lua_State* L, sqlite3_context* context) {
    if (lua_type(L, -1) != LUA_TNUMBER) return set_other_result(L, context);
    write_number_value(L, -1, ResultSink{context});
    lua_settop(L, -2);
}

// The call's SQL error from the error value on top of the stack, which it
// pops; a number's text is made in a local buffer, so nothing here
// allocates or raises.
void set_error(lua_State* L, sqlite3_context* context, int status) {
    char number[64];
    if (status == LUA_ERRMEM) {
        sqlite3_result_error_nomem(context);
    } else if (lua_type(L, -1) == LUA_TSTRING) {
        size_t length = 0;
        const char* message = lua_tolstring(L, -1, &length);
        sqlite3_result_error(context, message, clamp_length(length));
    } else if (lua_type(L, -1) == LUA_TNUMBER) {
        sqlite3_result_error(context, number, compat::format_number(L, -1, number, sizeof number));
    } else {
        sqlite3_result_error(context, messages::kValuesErrorObject, -1);
    }
    lua_pop(L, 1);
}

// What a role does with the value its Lua function answered, on top of the
// stack (popped): value and final make it the result (final then forgets
// the state), step and inverse keep it as the group's state (see
// keep_state: false when that needs an allocating store that
// `may_allocate` forbids, the value left in place).
bool finish(lua_State* L, int table, sqlite3_context* context, Group* group, Role role, bool may_allocate) {
    if (role == Role::kStep) return keep_state(L, table, group, may_allocate);
    set_result(L, context);
    if (role == Role::kFinal) drop_state(L, table, group);
    return true;
}

// Pushes argument `value` of SQL type `type` (INTEGER, FLOAT or NULL),
// which allocates nothing.
inline void push_number_argument(lua_State* L, sqlite3_value* value, int type) {
    if (type == SQLITE_INTEGER) {
        push_int64(L, sqlite3_value_int64(value));
    } else if (type == SQLITE_FLOAT) {
        lua_pushnumber(L, sqlite3_value_double(value));
    } else {
        lua_pushnil(L);
    }
}

// Keeps the value on top of the stack as the group's state through the
// trampoline, where the new key may allocate, and pops it; false when
// that failed.
bool keep_state_protected(lua_State* L, ConnectionHandle* handle, void* key, Group* group) {
    const int value = lua_gettop(L);
    if (module_of(handle).push_callback(handle, key) == nullptr) {
        lua_settop(L, value - 1);
        return false;
    }
    lua_pushvalue(L, value);
    lua_replace(L, -2);
    const auto body = [handle, group](lua_State* L) {
        lua_pushlightuserdata(L, connection_key(handle, kCallbackTableKey));
        lua_rawget(L, LUA_REGISTRYINDEX);
        lua_pushvalue(L, 1);
        keep_state(L, 2, group, true);
        return 0;
    };
    int answer = 0;
    const int status = call_trampoline(L, handle->module, body, 0, &answer);
    lua_settop(L, value - 1);
    return status == 0;
}

// One call of a values-mode function in one role: f(args...) for a scalar,
// f(state, args...) for step and inverse, f(state) for value and final. A
// role whose slot is empty (SQLite refused a registration and kept an
// earlier one) fails with Lua's error for calling nil.
// Calls whose arguments cannot allocate as they are pushed (up to
// kDirectArguments numbers or NULLs) run their Lua function straight under
// lua_pcall, in the stack room the running module call was granted; the
// others run it inside the module's trampoline, where everything may raise.
template <int Slot, Role R>
void values_call(sqlite3_context* context, int count, sqlite3_value** args) {
    CallbackAnchor* anchor = anchor_of(context);
    ConnectionHandle* handle = anchor->connection;
    const ModuleInterface& m = module_of(handle);
    Group* group = nullptr;
    if constexpr (R == Role::kStep || R == Role::kValue) {
        group = static_cast<Group*>(sqlite3_aggregate_context(context, sizeof(Group)));
        if (group == nullptr) {
            sqlite3_result_error_nomem(context);
            return;
        }
    } else if constexpr (R == Role::kFinal) {
        group = static_cast<Group*>(sqlite3_aggregate_context(context, 0));
    }
    void* key = callback_key(anchor, Slot);
    const int pushed = (R == Role::kScalar ? 0 : 1) + count;

    int types[kDirectArguments];
    bool direct = count <= kDirectArguments;
    for (int i = 0; direct && i < count; ++i) {
        types[i] = sqlite3_value_type(args[i]);
        direct = types[i] != SQLITE_TEXT && types[i] != SQLITE_BLOB;
    }
    if (direct) {
        lua_State* L = m.push_stored_function(handle, key);
        if (L == nullptr) {
            sqlite3_result_error(context, messages::kOutsideCall, -1);
            return;
        }
        const int table = handle->callback_table_index;
        if (group != nullptr && group->failed) {
            lua_pop(L, 1);
            if (R == Role::kFinal) drop_state(L, table, group);
            return;
        }
        if constexpr (R != Role::kScalar) push_state(L, table, group);
        for (int i = 0; i < count; ++i) push_number_argument(L, args[i], types[i]);
        const int status = lua_pcall(L, pushed, 1, 0);
        if (status != 0) {
            set_error(L, context, status);
            if (group != nullptr) group->failed = true;
            if (R == Role::kFinal) drop_state(L, table, group);
            return;
        }
        if (!finish(L, table, context, group, R, false) && !keep_state_protected(L, handle, key, group)) {
            sqlite3_result_error_nomem(context);
            group->failed = true;
        }
        return;
    }

    lua_State* L = m.push_callback(handle, key);
    if (L == nullptr) {
        sqlite3_result_error(context, messages::kOutsideCall, -1);
        return;
    }
    const auto body = [=](lua_State* L) {
        // 1: the Lua function; 2: the callback table.
        lua_pushlightuserdata(L, connection_key(handle, kCallbackTableKey));
        lua_rawget(L, LUA_REGISTRYINDEX);
        const int table = 2;
        if (group != nullptr && group->failed) {
            if (R == Role::kFinal) drop_state(L, table, group);
            return 0;
        }
        luaL_checkstack(L, pushed + 1, messages::kTooDeep);
        lua_pushvalue(L, 1);
        if constexpr (R != Role::kScalar) push_state(L, table, group);
        for (int i = 0; i < count; ++i) push_read<Read::Value>(L, Argument{{args[i]}});
        lua_call(L, pushed, 1);
        finish(L, table, context, group, R, true);
        return 0;
    };
    int answer = 0;
    const int status = call_trampoline(L, handle->module, body, 0, &answer);
    if (status != 0) {
        set_error(L, context, status);
        if (group != nullptr) group->failed = true;
        if (R == Role::kFinal) drop_state(L, handle->callback_table_index, group);
    }
}

template <int Slot, Role R>
void values_final_call(sqlite3_context* context) {
    values_call<Slot, R>(context, 0, nullptr);
}

// The registry of a values-mode function's anchor: the module's function
// names table, under a key made of the argument count and the name that no
// name the module's create_function is given as a Lua string can equal
// unless it starts with a zero byte. Pushes the key.
void push_values_key(lua_State* L, int nargs) {
    lua_pushlstring(L, "\0values ", 8);
    compat::push_int(L, nargs);
    lua_pushlstring(L, ":", 1);
    lua_pushvalue(L, 2);
    lua_concat(L, 4);
}

// create_function_values and create_window_function_values.
int install_values(lua_State* L, bool window) {
    ConnectionHandle* handle = connection_arg(L, 1);
    const ModuleInterface& m = module_of(L);
    const char* name = luaL_checklstring(L, 2, nullptr);
    const int nargs = check_int(L, 3);
    const int flags = flags_arg(L, 4);
    int functions[kSlots] = {0, 0, 0, 0, 0};
    if (window) {
        functions[kStepSlot - 1] = function_arg(L, 5);
        functions[kFinalSlot - 1] = function_arg(L, 6);
        functions[kValueSlot - 1] = function_arg(L, 7);
        functions[kInverseSlot - 1] = function_arg(L, 8);
    } else {
        functions[kScalarSlot - 1] = function_arg(L, 5);
        functions[kStepSlot - 1] = function_arg(L, 6);
        functions[kFinalSlot - 1] = function_arg(L, 7);
    }
    push_values_key(L, nargs);
    CallbackAnchor* anchor = m.get_named_anchor(L, handle, kFunctionNamesKey, lua_gettop(L));
    const auto has = [&functions](int slot) { return functions[slot - 1] != 0; };
    const int rc = install(L, handle, anchor, functions, [&](sqlite3* db) {
        const int text_rep = SQLITE_UTF8 | flags;
        if (window) {
            return sqlite3_create_window_function(
                db, name, nargs, text_rep, anchor, has(kStepSlot) ? values_call<kStepSlot, Role::kStep> : nullptr,
                has(kFinalSlot) ? values_final_call<kFinalSlot, Role::kFinal> : nullptr,
                has(kValueSlot) ? values_final_call<kValueSlot, Role::kValue> : nullptr,
                has(kInverseSlot) ? values_call<kInverseSlot, Role::kStep> : nullptr, nullptr);
        }
        return sqlite3_create_function_v2(db, name, nargs, text_rep, anchor,
                                          has(kScalarSlot) ? values_call<kScalarSlot, Role::kScalar> : nullptr,
                                          has(kStepSlot) ? values_call<kStepSlot, Role::kStep> : nullptr,
                                          has(kFinalSlot) ? values_final_call<kFinalSlot, Role::kFinal> : nullptr,
                                          nullptr);
    });
    push_code(L, rc);
    return 1;
}

// --- Values-mode collations ---------------------------------------------------------

// The key of the latest collation failure's message in a connection's
// callback table.
const char kCollationErrorKey = 0;

constexpr int kCollationFailed = INT_MIN;

// compare(a, b): the sign of the number it answers orders the texts. An
// answer that is not a number, or a Lua error, makes the two texts equal,
// keeps the message for collation_error and interrupts the SQL running on
// the connection, so that the statement fails instead of going on with an
// order the function did not give. A collation seals its connection, as
// the module's do.
int values_collation(void* user, int length1, const void* text1, int length2, const void* text2) {
    ConnectionHandle* handle = static_cast<CallbackAnchor*>(user)->connection;
    const int answer = callback_round(user, kSealsConnection, kCollationFailed, [=](lua_State* L) {
        lua_pushvalue(L, 1);
        push_bytes(L, text1, length1);
        push_bytes(L, text2, length2);
        const int status = lua_pcall(L, 2, 1, 0);
        if (status == 0 && lua_type(L, -1) == LUA_TNUMBER) {
            const lua_Number n = lua_tonumber(L, -1);
            return n < 0 ? -1 : n > 0 ? 1 : 0;
        }
        if (status == 0) {
            lua_pop(L, 1);
            lua_pushstring(L, messages::kCollationAnswer);
        } else if (lua_type(L, -1) != LUA_TSTRING && lua_type(L, -1) != LUA_TNUMBER) {
            lua_pop(L, 1);
            lua_pushstring(L, messages::kValuesErrorObject);
        }
        lua_pushlightuserdata(L, connection_key(handle, kCallbackTableKey));
        lua_rawget(L, LUA_REGISTRYINDEX);
        lua_pushlightuserdata(L, const_cast<char*>(&kCollationErrorKey));
        lua_pushvalue(L, -3);
        lua_rawset(L, -3);
        return kCollationFailed;
    });
    if (answer != kCollationFailed) return answer;
    if (handle->db != nullptr) sqlite3_interrupt(handle->db);
    return 0;
}

}  // namespace

// create_function_v2(db, name, nargs, flags, scalar, step, final) -> code.
// create_function with function flags; it also empties the name's window
// slots.
int l_create_function_v2(lua_State* L) {
    ConnectionHandle* handle = connection_arg(L, 1);
    CallbackAnchor* anchor = module_of(L).get_named_anchor(L, handle, kFunctionNamesKey, 2);
    const char* name = luaL_checklstring(L, 2, nullptr);
    const int nargs = check_int(L, 3);
    const int flags = flags_arg(L, 4);
    const int functions[kSlots] = {function_arg(L, 5), function_arg(L, 6), function_arg(L, 7), 0, 0};
    const int rc = install(L, handle, anchor, functions, [&](sqlite3* db) {
        return sqlite3_create_function_v2(db, name, nargs, SQLITE_UTF8 | flags, anchor,
                                          functions[0] ? context_call<kScalar, kScalarSlot> : nullptr,
                                          functions[1] ? context_call<kStep, kStepSlot> : nullptr,
                                          functions[2] ? context_final_call<kFinal, kFinalSlot> : nullptr, nullptr);
    });
    push_code(L, rc);
    return 1;
}

// create_window_function(db, name, nargs, flags, step, final, value,
// inverse) -> code. value runs as a final call that keeps the group
// (it sets the result), inverse as a step call (it sets none).
int l_create_window_function(lua_State* L) {
    ConnectionHandle* handle = connection_arg(L, 1);
    CallbackAnchor* anchor = module_of(L).get_named_anchor(L, handle, kFunctionNamesKey, 2);
    const char* name = luaL_checklstring(L, 2, nullptr);
    const int nargs = check_int(L, 3);
    const int flags = flags_arg(L, 4);
    const int functions[kSlots] = {0, function_arg(L, 5), function_arg(L, 6), function_arg(L, 7),
                                   function_arg(L, 8)};
    const int rc = install(L, handle, anchor, functions, [&](sqlite3* db) {
        return sqlite3_create_window_function(
            db, name, nargs, SQLITE_UTF8 | flags, anchor, functions[1] ? context_call<kStep, kStepSlot> : nullptr,
            functions[2] ? context_final_call<kFinal, kFinalSlot> : nullptr,
            functions[3] ? context_final_call<kFinal, kValueSlot> : nullptr,
            functions[4] ? context_call<kStep, kInverseSlot> : nullptr, nullptr);
    });
    push_code(L, rc);
    return 1;
}

int l_create_function_values(lua_State* L) {
    return install_values(L, false);
}

int l_create_window_function_values(lua_State* L) {
    return install_values(L, true);
}

// create_collation_values(db, name, compare) -> code. Shares the module's
// anchor per collation name: one comparison per name, as in SQLite.
int l_create_collation_values(lua_State* L) {
    const int top = lua_gettop(L);
    ConnectionHandle* handle = connection_arg(L, 1);
    const ModuleInterface& m = module_of(L);
    CallbackAnchor* anchor = m.get_named_anchor(L, handle, kCollationNamesKey, 2);
    const bool has_callback = m.check_optional_function(L, 3) != 0;
    const char* name = luaL_checklstring(L, 2, nullptr);
    const bool refused = m.collation_change_refused(L, handle, has_callback, 2);
    int saved = 0;
    if (!refused) {
        m.push_callbacks(L, handle, anchor, 1);
        saved = lua_gettop(L);
        m.store_callback(L, handle, callback_key(anchor, 1), has_callback ? given_argument(3, top) : 0);
    }
    sqlite3* db = m.recheck_open_connection(L, handle, 1);
    if (refused) {
        push_code(L, SQLITE_BUSY);
        return 1;
    }
    const int rc =
        sqlite3_create_collation(db, name, SQLITE_UTF8, anchor, has_callback ? values_collation : nullptr);
    if (rc == SQLITE_BUSY) m.restore_callbacks(L, handle, anchor, 1, saved);
    push_code(L, rc);
    return 1;
}

// collation_error(db) -> the message of the latest values-mode collation
// that failed on the connection, or nil; it is forgotten once read.
int l_collation_error(lua_State* L) {
    ConnectionHandle* handle = connection_arg(L, 1);
    lua_pushlightuserdata(L, connection_key(handle, kCallbackTableKey));
    lua_rawget(L, LUA_REGISTRYINDEX);
    if (!lua_istable(L, -1)) {
        lua_pushnil(L);
        return 1;
    }
    lua_pushlightuserdata(L, const_cast<char*>(&kCollationErrorKey));
    lua_rawget(L, -2);
    if (!lua_isnil(L, -1)) {
        lua_pushlightuserdata(L, const_cast<char*>(&kCollationErrorKey));
        lua_pushnil(L);
        lua_rawset(L, -4);
    }
    return 1;
}

}  // namespace ext
}  // namespace rook
