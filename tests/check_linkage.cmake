# cmake -DMODULE=<path to rooksqlite3.so> -P check_linkage.cmake
# The module exports luaopen_rooksqlite3 and nothing else, needs libsqlite3,
# needs neither a Lua library nor the C++ runtime, and leaves the Lua API
# symbols undefined for the host interpreter to provide.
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
if(NOT exported STREQUAL " T luaopen_rooksqlite3")
  message(FATAL_ERROR "exported functions: ${exported}; expected luaopen_rooksqlite3 only")
endif()

execute_process(COMMAND nm -D --undefined-only ${MODULE} OUTPUT_VARIABLE undefined)
foreach(symbol lua_pushnumber lua_touserdata luaL_checklstring)
  if(NOT undefined MATCHES " ${symbol}\n")
    message(FATAL_ERROR "${symbol} is not left to the host")
  endif()
endforeach()
message(STATUS "linkage ok")
