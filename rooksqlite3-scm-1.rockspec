-- Builds the module from a checkout of this repository: `luarocks make`.
rockspec_format = "3.0"
package = "rooksqlite3"
version = "scm-1"

-- `luarocks make` builds the checkout the rockspec sits in and fetches
-- nothing; there is no published source archive to name here.
source = {
  url = ".",
}

description = {
  summary = "A thin, low-level binding of SQLite 3 for Lua 5.1 to 5.4 and LuaJIT",
  detailed = [[
rooksqlite3 mirrors SQLite's C interface almost one to one: open, prepare,
step, bind_text, column_name, exec, create_function, busy_handler and the
rest, under SQLite's own names without the sqlite3_ prefix. Handles are
plain userdata, closed and finalized only when the program says so; result
codes come back as numbers. rooksqlite3.db, written in Lua on top of it,
gives connection and statement objects, row iterators, a statement cache,
nested transactions and cleanup by the collector.
]],
  license = "MIT",
}

dependencies = {
  "lua >= 5.1, < 5.5",
}

external_dependencies = {
  SQLITE3 = {
    header = "sqlite3.h",
    library = "sqlite3",
  },
}

-- The sources are C++17, compiled with the project's own flags (no
-- exceptions, no RTTI, hidden symbols), so CMake builds them. The module
-- lands in the rock's library directory and the object layer
-- (every lua/rooksqlite3/*.lua, through CMake's install rules) in
-- its Lua directory, from which LuaRocks deploys them.
build = {
  type = "cmake",
  variables = {
    CMAKE_BUILD_TYPE = "Release",
    BUILD_TESTING = "OFF",
    ROOK_SANITIZERS = "OFF",
    LUA_INCDIR = "$(LUA_INCDIR)",
    SQLITE3_INCDIR = "$(SQLITE3_INCDIR)",
    SQLITE3_LIBDIR = "$(SQLITE3_LIBDIR)",
    ROOK_INSTALL_CMOD = "$(LIBDIR)",
    ROOK_INSTALL_LMOD = "$(LUADIR)",
  },
}
