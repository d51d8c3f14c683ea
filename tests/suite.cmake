# What the test suite can run on this machine, and how a Lua test file is
# registered. Each part of the suite is registered only when the tools it
# needs are installed; rook_skip notes what was left out, and the top-level
# CMakeLists.txt says it in one message at the end of configuring.
# `./run-tests` installs every tool, so there nothing is left out.

# rook_skip(<what> <why>): <what> is not registered, for want of <why>.
function(rook_skip what why)
  set_property(GLOBAL APPEND PROPERTY ROOK_SKIPPED "${what} (${why})")
endfunction()

find_program(BUSTED busted)
find_program(LUA51_INTERPRETER lua5.1)
find_program(LUAJIT_INTERPRETER luajit)
find_program(VALGRIND valgrind)

# The interpreters found, in the order the tests are registered.
set(ROOK_INTERPRETERS)
if(LUA51_INTERPRETER)
  list(APPEND ROOK_INTERPRETERS lua5.1)
else()
  rook_skip("every test under lua5.1" "no lua5.1")
endif()
if(LUAJIT_INTERPRETER)
  list(APPEND ROOK_INTERPRETERS luajit)
else()
  rook_skip("every test under luajit" "no luajit")
endif()
if(NOT BUSTED)
  rook_skip("the busted files" "no busted")
endif()
if(NOT ROOK_SANITIZERS)
  rook_skip("the sanitizer runs" "ROOK_SANITIZERS is OFF")
endif()
if(NOT VALGRIND)
  rook_skip("the valgrind runs" "no valgrind")
endif()

# rook_add_lua_tests(VARIANTS <variant>... [PREFIX <text>] [RELATIVE <dir>]
#                    FILES <file>...)
# Registers each Lua file under each interpreter, once per variant. The
# busted variants:
#   plain     <interp>:<name>, against the plain module;
#   asan      asan-<interp>:<name>, against the ASan + UBSan build (only
#             with ROOK_SANITIZERS);
#   gc        gc-<interp>:<name>, with the collector at its most aggressive
#             (ROOK_GC_STRESS), against the sanitizer build when there is
#             one, so that a value freed too early shows as a use after free
#             (label gc);
#   valgrind  valgrind-<interp>:<name>, busted and every child interpreter
#             under memcheck, against the plain module (only with valgrind;
#             label valgrind).
# And for the programs in examples/:
#   example   example-<interp>:<name>, the program's output compared with
#             its .out file (examples/check-example), against the plain module.
# <name> is PREFIX followed by the file's name without ".lua", or, with
# RELATIVE, by its path from <dir> without ".lua".
function(rook_add_lua_tests)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "PREFIX;RELATIVE" "VARIANTS;FILES")
  set(run ${PROJECT_SOURCE_DIR}/tests/run-lua-test)
  set(bin ${CMAKE_BINARY_DIR})
  if(ROOK_SANITIZERS)
    set(gc_dir ${bin}/asan)
    set(gc_mode sanitize)
  else()
    set(gc_dir ${bin})
    set(gc_mode plain)
  endif()
  foreach(file ${arg_FILES})
    if(arg_RELATIVE)
      file(RELATIVE_PATH stem ${arg_RELATIVE} ${file})
      string(REGEX REPLACE "\\.lua$" "" stem ${stem})
    else()
      get_filename_component(stem ${file} NAME_WE)
    endif()
    set(name ${arg_PREFIX}${stem})
    foreach(interp ${ROOK_INTERPRETERS})
      foreach(variant ${arg_VARIANTS})
        if(variant STREQUAL "example")
          add_test(NAME example-${interp}:${name}
            COMMAND ${PROJECT_SOURCE_DIR}/examples/check-example ${bin} ${interp} ${file})
        elseif(NOT BUSTED)
          # The other variants run busted; its absence is reported once, above.
        elseif(variant STREQUAL "plain")
          add_test(NAME ${interp}:${name} COMMAND ${run} ${bin} ${interp} ${file})
        elseif(variant STREQUAL "asan")
          if(ROOK_SANITIZERS)
            add_test(NAME asan-${interp}:${name} COMMAND ${run} ${bin}/asan ${interp} ${file} sanitize)
            set_tests_properties(asan-${interp}:${name} PROPERTIES ENVIRONMENT "CXX=${CMAKE_CXX_COMPILER}")
          endif()
        elseif(variant STREQUAL "gc")
          add_test(NAME gc-${interp}:${name} COMMAND ${run} ${gc_dir} ${interp} ${file} ${gc_mode})
          set_tests_properties(gc-${interp}:${name} PROPERTIES LABELS gc
            ENVIRONMENT "ROOK_GC_STRESS=1;CXX=${CMAKE_CXX_COMPILER}")
        elseif(variant STREQUAL "valgrind")
          if(VALGRIND)
            add_test(NAME valgrind-${interp}:${name} COMMAND ${run} ${bin} ${interp} ${file} valgrind)
            set_tests_properties(valgrind-${interp}:${name} PROPERTIES LABELS valgrind)
          endif()
        else()
          message(FATAL_ERROR "rook_add_lua_tests: unknown variant ${variant}")
        endif()
      endforeach()
    endforeach()
  endforeach()
endfunction()
