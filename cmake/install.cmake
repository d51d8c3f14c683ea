# Where `cmake --install` puts the module and the object layer of each Lua
# version, and how to take them out again.
#
# By default the module built for Lua <version> goes into lib/lua/<version>
# and the layer into share/lua/<version> under the install prefix. With the
# default prefix, /usr/local, both are on the interpreters' default search
# paths and outside the directories the package manager owns. A
# distribution package turns on ROOK_INSTALL_PKGCONFIG_DIRS for the
# directories pkg-config reports for lua<version> (INSTALL_CMOD and
# INSTALL_LMOD) instead; either directory can also be named outright (a
# relative one lies under the prefix), as `luarocks make` does.
option(ROOK_INSTALL_PKGCONFIG_DIRS
  "Install into the Lua directories pkg-config reports (INSTALL_CMOD, INSTALL_LMOD), as a distribution package does"
  OFF)

# rook_install(<target> <Lua version> <C variable> <Lua variable>)
# Installs <target> as rooksqlite3.so, <target>_ext as rooksqlite3/ext.so
# beside it, and every lua/rooksqlite3/*.lua into
# rooksqlite3/, for Lua <version>. <C variable> and <Lua variable> are the
# cache variables that name the two directories outright (empty: the
# defaults above); the directories used are left in <C variable>_DIR and
# <Lua variable>_DIR.
function(rook_install target version cvar lvar)
  set(cdoc "Directory for the Lua ${version} rooksqlite3.so (relative: under the install prefix; empty: lib/lua/${version}, or pkg-config's INSTALL_CMOD with ROOK_INSTALL_PKGCONFIG_DIRS)")
  set(ldoc "Directory for the Lua ${version} object layer, rooksqlite3/*.lua (relative: under the install prefix; empty: share/lua/${version}, or pkg-config's INSTALL_LMOD with ROOK_INSTALL_PKGCONFIG_DIRS)")
  set(${cvar} "" CACHE STRING "${cdoc}")
  set(${lvar} "" CACHE STRING "${ldoc}")
  set(pc_cmod "")
  set(pc_lmod "")
  if(PKG_CONFIG_FOUND)
    pkg_get_variable(pc_cmod lua${version} INSTALL_CMOD)
    pkg_get_variable(pc_lmod lua${version} INSTALL_LMOD)
  endif()
  # pkg-config's directories were the defaults once, and a build directory
  # configured then holds them as if they had been chosen (its entries keep
  # that time's help text): they are dropped, so that installing from it
  # stays out of the package manager's directories.
  foreach(pair "${cvar};${pc_cmod};${cdoc}" "${lvar};${pc_lmod};${ldoc}")
    list(GET pair 0 var)
    list(GET pair 1 old)
    list(GET pair 2 doc)
    get_property(help CACHE ${var} PROPERTY HELPSTRING)
    if(old AND "${${var}}" STREQUAL "${old}" AND help MATCHES "^Directory (into|under) which rooksqlite3[./]")
      set(${var} "" CACHE STRING "${doc}" FORCE)
      message(STATUS "${var}: ${old} was the earlier default, now dropped (-DROOK_INSTALL_PKGCONFIG_DIRS=ON "
        "installs there)")
    endif()
  endforeach()

  set(cdir lib/lua/${version})
  set(ldir share/lua/${version})
  if(ROOK_INSTALL_PKGCONFIG_DIRS)
    if(NOT pc_cmod OR NOT pc_lmod)
      message(FATAL_ERROR "ROOK_INSTALL_PKGCONFIG_DIRS: pkg-config reports no INSTALL_CMOD and INSTALL_LMOD "
        "for lua${version}; name the directories with -D${cvar}=DIR -D${lvar}=DIR")
    endif()
    set(cdir ${pc_cmod})
    set(ldir ${pc_lmod})
  endif()
  if(NOT "${${cvar}}" STREQUAL "")
    set(cdir ${${cvar}})
  endif()
  if(NOT "${${lvar}}" STREQUAL "")
    set(ldir ${${lvar}})
  endif()

  file(GLOB layer CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/lua/rooksqlite3/*.lua)
  install(TARGETS ${target} LIBRARY DESTINATION ${cdir})
  # The companion, rooksqlite3.ext, beside it.
  install(TARGETS ${target}_ext LIBRARY DESTINATION ${cdir}/rooksqlite3)
  install(FILES ${layer} DESTINATION ${ldir}/rooksqlite3)
  message(STATUS "Lua ${version}: cmake --install puts rooksqlite3.so and rooksqlite3/ext.so into ${cdir} and "
    "rooksqlite3/*.lua into ${ldir} (relative: under the install prefix, now ${CMAKE_INSTALL_PREFIX})")
  set(${cvar}_DIR ${cdir} PARENT_SCOPE)
  set(${lvar}_DIR ${ldir} PARENT_SCOPE)
endfunction()

# rook_install_one_version_only(<C variable> <Lua variable> <versions>)
# For a build of several Lua versions, whose directories are named per
# version: refuses the two variables that name the directories of a build
# for one version (each version's module needs its own directory), but for
# pkg-config's directories that an older build directory holds as its
# defaults of the time (dropped, as rook_install drops them).
function(rook_install_one_version_only cvar lvar versions)
  foreach(var ${cvar} ${lvar})
    get_property(help CACHE ${var} PROPERTY HELPSTRING)
    set(doc "For a build of one Lua version (ROOK_LUA_VERSIONS), its directory; this build is for several")
    if(help MATCHES "^Directory (into|under) which rooksqlite3[./]")
      set(${var} "" CACHE STRING "${doc}" FORCE)
    else()
      set(${var} "" CACHE STRING "${doc}")
    endif()
    if(NOT "${${var}}" STREQUAL "")
      message(FATAL_ERROR "${var} names a directory of a build for one Lua version, and this build is for "
        "${versions}: select one with -DROOK_LUA_VERSIONS=5.X, or name each version's directory with "
        "-D${var}_5.X=DIR")
    endif()
  endforeach()
endfunction()

# `cmake --build DIR --target uninstall` removes what the last
# `cmake --install` from DIR put in place.
add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -DMANIFEST=${CMAKE_BINARY_DIR}/install_manifest.txt
          -P ${CMAKE_CURRENT_LIST_DIR}/uninstall.cmake
  VERBATIM)
