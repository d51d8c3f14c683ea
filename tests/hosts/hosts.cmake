# The hosts of one Lua version and their tests, included by CMakeLists.txt
# once per version with: suffix (of the targets), prefix (of the test
# names), lua_include, lua_library, and the module directories and targets
# plain_dir, asan_dir, tsan_dir, plain_module, asan_module, tsan_module.

# rook_add_host(<target> <source> <module target> [compile and link flags...]):
# the executable <target><suffix>, built after the module it loads.
function(rook_add_host target source module)
  set(target ${target}${suffix})
  add_executable(${target} ${source})
  target_include_directories(${target} PRIVATE ${lua_include} ${ROOK_SQLITE3_INCLUDE_DIR})
  target_compile_options(${target} PRIVATE ${ROOK_WARNINGS} -g ${ARGN})
  target_link_options(${target} PRIVATE ${ARGN})
  target_link_libraries(${target} PRIVATE ${lua_library} ${ROOK_SQLITE3_LIBRARY} Threads::Threads)
  add_dependencies(${target} ${module} ${module}_ext)
endfunction()

# Allocation-failure injection, against the sanitizer build of the module
# when there is one, so that LeakSanitizer checks every run.
if(ROOK_SANITIZERS)
  rook_add_host(oom_host oom_host.cpp ${asan_module} ${ROOK_SANITIZER_FLAGS})
  set(oom_module_dir ${asan_dir})
else()
  rook_add_host(oom_host oom_host.cpp ${plain_module})
  set(oom_module_dir ${plain_dir})
endif()

# rook_oom_test(<name> <script> <modes...>): the script under allocation
# failures of each mode (lua, sqlite, lua-sticky, sqlite-sticky), on its own
# database file.
function(rook_oom_test name script)
  foreach(mode ${ARGN})
    set(test ${prefix}:oom-${mode}:${name})
    add_test(NAME ${test}
             COMMAND oom_host${suffix} ${mode} ${oom_module_dir} ${here}/${script} oom-${mode}-${name}.db
             WORKING_DIRECTORY ${work})
    set_tests_properties(${test} PROPERTIES ENVIRONMENT "${ROOK_HOST_ENVIRONMENT}")
  endforeach()
endfunction()
rook_oom_test(workload workload.lua lua sqlite lua-sticky sqlite-sticky)
rook_oom_test(ext-io ext_io_workload.lua lua sqlite lua-sticky sqlite-sticky)
# The object layer, from the source tree.
set(layer_modes lua sqlite lua-sticky sqlite-sticky)
rook_oom_test(layer layer_workload.lua ${layer_modes})
foreach(mode ${layer_modes})
  set_property(TEST ${prefix}:oom-${mode}:layer APPEND PROPERTY ENVIRONMENT "LUA_PATH=${PROJECT_SOURCE_DIR}/lua/?.lua")
endforeach()
# The layer, loaded before the failures: what follows its loading.
rook_oom_test(layer-levels regress_layer_levels.lua lua-sticky sqlite-sticky)
foreach(mode lua-sticky sqlite-sticky)
  set_property(TEST ${prefix}:oom-${mode}:layer-levels APPEND PROPERTY ENVIRONMENT
    "LUA_PATH=${PROJECT_SOURCE_DIR}/lua/?.lua" "ROOK_OOM_PRELOAD=rooksqlite3.db")
endforeach()
rook_oom_test(reload regress_reload.lua lua)
rook_oom_test(prepare-tail regress_prepare_tail.lua lua)
rook_oom_test(column-value regress_column_value.lua sqlite)

# Threads, against the ThreadSanitizer build of the module when there is one.
if(ROOK_SANITIZERS)
  rook_add_host(threads_host threads_host.cpp ${tsan_module} ${ROOK_TSAN_FLAGS})
  set(threads_module_dir ${tsan_dir})
else()
  rook_add_host(threads_host threads_host.cpp ${plain_module})
  set(threads_module_dir ${plain_dir})
endif()
add_test(NAME ${prefix}:threads
         COMMAND threads_host${suffix} ${threads_module_dir} ${here}/threads.lua 8 50 10
         WORKING_DIRECTORY ${work})
set_tests_properties(${prefix}:threads PROPERTIES ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1")

# Allocations on the hot paths, against the plain module.
rook_add_host(alloc_host alloc_host.cpp ${plain_module})
add_test(NAME ${prefix}:hot-path-allocations
         COMMAND alloc_host${suffix} ${plain_dir} ${here}/hot_paths.lua
         WORKING_DIRECTORY ${work})

# The C stack check on host threads with small stacks, against the plain
# module and, when built, the sanitizer build (whose frames are larger).
rook_add_host(stack_host stack_host.cpp ${plain_module})
foreach(kib 1024 4096 8192)
  add_test(NAME ${prefix}:stack-${kib}k COMMAND stack_host${suffix} ${plain_dir} ${here}/deep_chain.lua ${kib}
           WORKING_DIRECTORY ${work})
endforeach()
# SQL whose recursion in SQLite passed the stack check and overflowed: long
# LIKE patterns, deep BETWEEN chains, the manual's sandbox against a chain
# of common table expressions (the main thread's run is in the misuse suite).
foreach(kib 720 1024 2048 8192)
  add_test(NAME ${prefix}:stack-faults-${kib}k
           COMMAND stack_host${suffix} ${plain_dir} ${here}/stack_faults.lua ${kib}
           WORKING_DIRECTORY ${work})
endforeach()
# The object layer's sandbox against the same recursion, at its length cap.
foreach(kib 720 1024 2048 8192)
  add_test(NAME ${prefix}:stack-sandbox-${kib}k
           COMMAND stack_host${suffix} ${plain_dir} ${here}/sandbox_stack.lua ${kib}
           WORKING_DIRECTORY ${work})
  set_tests_properties(${prefix}:stack-sandbox-${kib}k PROPERTIES ENVIRONMENT "LUA_PATH=${PROJECT_SOURCE_DIR}/lua/?.lua")
endforeach()
if(ROOK_SANITIZERS)
  rook_add_host(stack_host_asan stack_host.cpp ${asan_module} ${ROOK_SANITIZER_FLAGS})
  add_test(NAME ${prefix}:stack-asan COMMAND stack_host_asan${suffix} ${asan_dir} ${here}/deep_chain.lua 8192
           WORKING_DIRECTORY ${work})
  add_test(NAME ${prefix}:stack-faults-asan
           COMMAND stack_host_asan${suffix} ${asan_dir} ${here}/stack_faults.lua 8192
           WORKING_DIRECTORY ${work})
  add_test(NAME ${prefix}:stack-sandbox-asan
           COMMAND stack_host_asan${suffix} ${asan_dir} ${here}/sandbox_stack.lua 8192
           WORKING_DIRECTORY ${work})
  set_tests_properties(${prefix}:stack-asan ${prefix}:stack-faults-asan PROPERTIES
    ENVIRONMENT "${ROOK_HOST_ENVIRONMENT}")
  set_tests_properties(${prefix}:stack-sandbox-asan PROPERTIES
    ENVIRONMENT "${ROOK_HOST_ENVIRONMENT};LUA_PATH=${PROJECT_SOURCE_DIR}/lua/?.lua")
endif()
