# cmake -DMODULE=<path to rooksqlite3.so> [-DENTRY=<entry>] -P check_linkage.cmake
# The module exports its entry (luaopen_rooksqlite3, or ENTRY for the
# companion) and nothing else, needs libsqlite3,
# needs neither a Lua library nor the C++ runtime, and leaves the Lua API
# symbols undefined for the host interpreter to provide.
if(NOT ENTRY)
  set(ENTRY luaopen_rooksqlite3)
endif()
execute_process(COMMAND readelf -d ${MODULE} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "readelf failed on ${MODULE}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*" needed "${dynamic}")
message(STATUS "needed: ${needed}")
if(NOT needed MATCHES "libsqlite3")
  message(FATAL_ERROR "the module does not link libsqlite3")
endif()
if(needed MATCHES "lua")
  message(FATAL_ERROR "the module links a Lua library; the host must provide the Lua symbols")
endif()
if(needed MATCHES "libstdc\\+\\+")
  message(FATAL_ERROR "the module needs the C++ runtime")
endif()

execute_process(COMMAND nm -D --defined-only ${MODULE} OUTPUT_VARIABLE defined)
string(REGEX MATCHALL " T [^\n]+" exported "${defined}")
if(NOT exported STREQUAL " T ${ENTRY}")
  message(FATAL_ERROR "exported functions: ${exported}; expected ${ENTRY} only")
endif()

execute_process(COMMAND nm -D --undefined-only ${MODULE} OUTPUT_VARIABLE undefined)
if(ENTRY STREQUAL "luaopen_rooksqlite3")
  set(symbols lua_pushnumber lua_touserdata luaL_checklstring)
else()
  set(symbols lua_touserdata luaL_checklstring lua_pushcclosure)
endif()
foreach(symbol ${symbols})
  if(NOT undefined MATCHES " ${symbol}\n")
    message(FATAL_ERROR "${symbol} is not left to the host")
  endif()
endforeach()
# The companion reaches the module's routines through its interface record
# only: a routine of the module called directly would be left undefined.
if(undefined MATCHES "_ZN?K?4rook")
  string(REGEX MATCHALL "[^\n]*4rook[^\n]*" own "${undefined}")
  message(FATAL_ERROR "the module's own routines left undefined: ${own}")
endif()
message(STATUS "linkage ok")
