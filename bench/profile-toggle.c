/* A Lua function that switches callgrind's collection on and off, so that a
 * profile (bench/profile) counts only the timed part of a benchmark cell. */
#include <lua.h>
#include <valgrind/callgrind.h>

static int toggle(lua_State *L) {
    (void)L;
    CALLGRIND_TOGGLE_COLLECT;
    return 0;
}

int luaopen_profile_toggle(lua_State *L) {
    lua_pushcfunction(L, toggle);
    return 1;
}
