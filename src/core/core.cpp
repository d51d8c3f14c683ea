// Argument checks shared by every module function.
#include "core/core.h"

#include <cstdio>
#include <cstdlib>

namespace rook {

// check_block compares the address of these constants, not their text, so each kind needs exactly
// one definition.
const HandleKind kConnectionKind{messages::kExpectedConnection};
const HandleKind kStatementKind{messages::kExpectedStatement};

int check_optional_function(lua_State* L, int index) {
    switch (lua_type(L, index)) {
        case LUA_TNONE:
        case LUA_TNIL:
            return 0;
        case LUA_TFUNCTION:
            return 1;
        default:
            // Does not return, so false or a callable table is refused too.
            compat::type_error(L, index, messages::kExpectedCallback);
    }
}

void raise_error(lua_State* L, const char* message) {
    // Drops the caller's values before the message is copied, so `message` must not point into a
    // string only this stack keeps alive.
    lua_settop(L, 0);
    lua_pushstring(L, message);
    // Unlike luaL_error, adds no source position to the text.
    lua_error(L);
    __builtin_unreachable();
}

#if defined(ROOK_CHECKS)
void invariant_failed(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "rooksqlite3: invariant broken at %s:%d: %s\n", file, line, condition);
    std::abort();
}
#endif

}  // namespace rook
