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
find_program(VALGRIND valgrind)

# The interpreters found whose module is built, in the order the tests are
# registered, and the Lua version of each one's module (LuaJIT loads the 5.1
# build): ROOK_INTERPRETER_VERSION_<interpreter>.
set(ROOK_INTERPRETERS)
foreach(interp lua5.1 luajit lua5.2 lua5.3 lua5.4)
  if(interp STREQUAL "luajit")
    set(version 5.1)
  else()
    string(REPLACE "lua" "" version ${interp})
  endif()
  string(REPLACE "." "" compact ${interp})
  find_program(ROOK_INTERPRETER_${compact} ${interp})
  if(NOT version IN_LIST ROOK_LUA_BUILT)
    rook_skip("every test under ${interp}" "the module is not built for Lua ${version}")
  elseif(NOT ROOK_INTERPRETER_${compact})
    rook_skip("every test under ${interp}" "no ${interp}")
  else()
    list(APPEND ROOK_INTERPRETERS ${interp})
    set(ROOK_INTERPRETER_VERSION_${interp} ${version})
  endif()
endforeach()
set(LUA51_INTERPRETER ${ROOK_INTERPRETER_lua51})
set(LUAJIT_INTERPRETER ${ROOK_INTERPRETER_luajit})
if(NOT "5.1" IN_LIST ROOK_LUA_BUILT)
  unset(LUA51_INTERPRETER)
  unset(LUAJIT_INTERPRETER)
endif()

# rook_interpreter_module_dir(<interpreter> <variant> <out>): the directory
# of the module build that <interpreter> loads (variant plain, asan or tsan).
function(rook_interpreter_module_dir interp variant out)
  rook_module_dir(${ROOK_INTERPRETER_VERSION_${interp}} ${variant} dir)
  set(${out} ${dir} PARENT_SCOPE)
endfunction()

# The slow regimes (collector stress and valgrind) run each file under two
# interpreters, not all of them: file k of a registration (from 0) runs
# under valgrind with interpreters k and k + 1 of ROOK_INTERPRETERS, and
# under collector stress with k + 2 and k + 3 (counted round the list), so
# that every interpreter takes its share of each regime and every file
# meets most interpreters in one of them.
set(ROOK_SLOW_RUNS 2)

# rook_spread(<file number> <offset> <out>): the interpreters of one slow
# regime for one file.
function(rook_spread k offset out)
  list(LENGTH ROOK_INTERPRETERS n)
  set(chosen)
  if(n LESS_EQUAL ROOK_SLOW_RUNS)
    set(chosen ${ROOK_INTERPRETERS})
  else()
    foreach(j RANGE 1 ${ROOK_SLOW_RUNS})
      math(EXPR i "(${k} + ${offset} + ${j} - 1) % ${n}")
      list(GET ROOK_INTERPRETERS ${i} interp)
      list(APPEND chosen ${interp})
    endforeach()
  endif()
  set(${out} ${chosen} PARENT_SCOPE)
endfunction()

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
# Registers each Lua file under each interpreter, once per variant, against
# the module build of the interpreter's Lua version. The busted variants:
#   plain     <interp>:<name>, against the plain module;
#   asan      asan-<interp>:<name>, against the ASan + UBSan build (only
#             with ROOK_SANITIZERS);
#   gc        gc-<interp>:<name>, with the collector at its most aggressive
#             (ROOK_GC_STRESS; under Lua 5.4 in its generational mode),
#             against the sanitizer build when there is one, so that a value
#             freed too early shows as a use after free (label gc); under
#             the interpreters rook_spread picks for the file;
#   valgrind  valgrind-<interp>:<name>, busted and every child interpreter
#             under memcheck, against the plain module (only with valgrind;
#             label valgrind); likewise spread.
# And for the programs in examples/:
#   example   example-<interp>:<name>, the program's output compared with
#             its .out file (examples/check-example), against the plain module.
# <name> is PREFIX followed by the file's name without ".lua", or, with
# RELATIVE, by its path from <dir> without ".lua".
function(rook_add_lua_tests)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "PREFIX;RELATIVE" "VARIANTS;FILES")
  set(run ${PROJECT_SOURCE_DIR}/tests/run-lua-test)
  if(ROOK_SANITIZERS)
    set(gc_variant asan)
    set(gc_mode sanitize)
  else()
    set(gc_variant plain)
    set(gc_mode plain)
  endif()
  set(k 0)
  foreach(file ${arg_FILES})
    if(arg_RELATIVE)
      file(RELATIVE_PATH stem ${arg_RELATIVE} ${file})
      string(REGEX REPLACE "\\.lua$" "" stem ${stem})
    else()
      get_filename_component(stem ${file} NAME_WE)
    endif()
    set(name ${arg_PREFIX}${stem})
    rook_spread(${k} 0 valgrind_interps)
    rook_spread(${k} ${ROOK_SLOW_RUNS} gc_interps)
    math(EXPR k "${k} + 1")
    foreach(interp ${ROOK_INTERPRETERS})
      rook_interpreter_module_dir(${interp} plain bin)
      rook_interpreter_module_dir(${interp} asan asan_bin)
      rook_interpreter_module_dir(${interp} ${gc_variant} gc_bin)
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
            add_test(NAME asan-${interp}:${name} COMMAND ${run} ${asan_bin} ${interp} ${file} sanitize)
            set_tests_properties(asan-${interp}:${name} PROPERTIES ENVIRONMENT "CXX=${CMAKE_CXX_COMPILER}")
          endif()
        elseif(variant STREQUAL "gc")
          if(interp IN_LIST gc_interps)
            add_test(NAME gc-${interp}:${name} COMMAND ${run} ${gc_bin} ${interp} ${file} ${gc_mode})
            set_tests_properties(gc-${interp}:${name} PROPERTIES LABELS gc
              ENVIRONMENT "ROOK_GC_STRESS=1;CXX=${CMAKE_CXX_COMPILER}")
          endif()
        elseif(variant STREQUAL "valgrind")
          if(VALGRIND AND interp IN_LIST valgrind_interps)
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
