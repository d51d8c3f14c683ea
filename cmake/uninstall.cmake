# cmake -DMANIFEST=<build dir>/install_manifest.txt -P uninstall.cmake
# Removes the files that `cmake --install` listed in the manifest (under
# $DESTDIR when it is set, as the install staged them), then each
# rooksqlite3/ directory (the object layer's, the companion module's) that
# this leaves empty, and
# last the manifest itself. A file already gone is passed over; one that
# cannot be removed (an install made as root) stops the run, manifest kept.
if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "Nothing to uninstall: there is no ${MANIFEST}, which `cmake --install` writes")
endif()
file(STRINGS "${MANIFEST}" files)
set(dirs)
foreach(file IN LISTS files)
  set(file "$ENV{DESTDIR}${file}")
  if(EXISTS "${file}" OR IS_SYMLINK "${file}")
    message(STATUS "Removing ${file}")
    file(REMOVE "${file}")
    if(EXISTS "${file}" OR IS_SYMLINK "${file}")
      message(FATAL_ERROR "Cannot remove ${file}: uninstall as the user who installed it")
    endif()
  else()
    message(STATUS "Already gone: ${file}")
  endif()
  if(file MATCHES "^(.*/rooksqlite3)/[^/]+\\.(lua|so)$")
    list(APPEND dirs "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(REMOVE_DUPLICATES dirs)
foreach(dir IN LISTS dirs)
  file(GLOB left "${dir}/*")
  if(IS_DIRECTORY "${dir}" AND NOT left)
    message(STATUS "Removing ${dir}")
    file(REMOVE_RECURSE "${dir}")
  endif()
endforeach()
file(REMOVE "${MANIFEST}")
