/* A plain Lua 5.1 interpreter for profiles: the same library the lua5.1
 * package is built from, linked statically with its symbols, so that
 * callgrind names the functions inside Lua. Runs SCRIPT with its arguments
 * in `arg`, as lua5.1 does.
 *
 *   profile-host SCRIPT [ARGS...] */
#include <stdio.h>

#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: profile-host SCRIPT [ARGS...]\n");
        return 2;
    }
    lua_State *L = luaL_newstate();
    luaL_openlibs(L);
    lua_createtable(L, argc, 0);
    for (int i = 1; i < argc; ++i) {
        lua_pushstring(L, argv[i]);
        lua_rawseti(L, -2, i - 1);
    }
    lua_setglobal(L, "arg");
    int status = luaL_loadfile(L, argv[1]);
    if (status == 0) {
        for (int i = 2; i < argc; ++i) lua_pushstring(L, argv[i]);
        status = lua_pcall(L, argc - 2, 0, 0);
    }
    if (status != 0) fprintf(stderr, "profile-host: %s\n", lua_tostring(L, -1));
    lua_close(L);
    return status != 0;
}
