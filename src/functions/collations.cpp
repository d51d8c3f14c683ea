// Collations: Lua comparison functions. A Lua error inside one is swallowed
// without a report.
#include "core/admission.h"
#include "core/registry.h"
#include "functions/functions.h"

namespace rook {
namespace {

// A comparison's answer counts by its sign alone: a difference such as 0.5
// or 2^32 is not folded onto another 32-bit number first. NaN, like a value
// that is not a number, counts as equal.
constexpr int answer_sign(lua_Number n) noexcept { return n > 0 ? 1 : n < 0 ? -1 : 0; }
static_assert(answer_sign(0.5) == 1 && answer_sign(-1e-300) == -1 && answer_sign(4294967296.0) == 1);
static_assert(answer_sign(__builtin_nan("")) == 0 && answer_sign(-0.0) == 0);

// Two texts compare equal when the comparison cannot run or raises. SQLite
// compares from inside a b-tree search, which a statement run on the same
// connection meanwhile would leave pointing at moved or missing cells (an
// index without the row just inserted, a corrupt file): the collation seals
// its connection.
int collation_callback(void* user, int length1, const void* text1, int length2, const void* text2) {
    return call_back(user, kSealsConnection, 0, [=](lua_State* L) {
        push_bytes(L, text1, length1);
        push_bytes(L, text2, length2);
        lua_call(L, 2, 1);
        const int answer = answer_sign(lua_tonumber(L, -1));
        lua_pop(L, 1);
        return answer;
    });
}

}  // namespace

// create_collation(db, name, f) -> code. nil removes the collation. A
// change refused while SQLite compiles (collation_change_refused) answers
// SQLITE_BUSY and stores nothing.
//
// When SQLite refuses (SQLITE_BUSY: a collation in use by running
// statements), the Lua function stored before is put back, as for
// create_function: a deletion SQLite refused would otherwise leave its
// collation comparing everything equal, and an index built with it would
// lose rows.
int l_create_collation(lua_State* L) {
    const int top = lua_gettop(L);
    ConnectionHandle* handle = check_open_connection(L, 1);
    CallbackAnchor* anchor = get_named_anchor(L, handle, kCollationNamesKey, 2);
    const bool has_callback = check_optional_function(L, 3) != 0;
    const bool refused = collation_change_refused(L, handle, has_callback, 2);
    int saved = 0;
    if (!refused) {
        push_callbacks(L, handle, anchor, 1);
        saved = lua_gettop(L);
        store_callback(L, handle, callback_key(anchor, 1), given_argument(3, top));
    }
    const char* name = luaL_checklstring(L, 2, nullptr);
    sqlite3* db = recheck_open_connection(L, handle, 1);
    if (refused) {
        push_code(L, SQLITE_BUSY);
        return 1;
    }
    const int rc = sqlite3_create_collation(db, name, SQLITE_UTF8, anchor,
                                            has_callback ? collation_callback : nullptr);
    if (rc == SQLITE_BUSY) restore_callbacks(L, handle, anchor, 1, saved);
    push_code(L, rc);
    return 1;
}

}  // namespace rook
