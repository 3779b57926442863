# Removes the files listed in MANIFEST (the install_manifest.txt that the last
# install wrote), under $DESTDIR when that is set, and names each one. A file
# that is already gone is reported and skipped. Directories are left alone.
cmake_minimum_required(VERSION 3.25)
if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "${MANIFEST} not found: nothing has been installed from this build")
endif()
set(destdir "$ENV{DESTDIR}")
# The install resolves a relative DESTDIR against the folder it was run from,
# which is not known here; guessing could remove someone else's files.
if(NOT destdir STREQUAL "" AND NOT IS_ABSOLUTE "${destdir}")
  message(FATAL_ERROR "DESTDIR must be an absolute path, not '${destdir}'")
endif()
file(STRINGS "${MANIFEST}" files)
foreach(file IN LISTS files)
  set(path "${destdir}${file}")
  if(IS_SYMLINK "${path}" OR EXISTS "${path}")
    message(STATUS "Removing: ${path}")
    file(REMOVE "${path}")
    if(IS_SYMLINK "${path}" OR EXISTS "${path}")
      message(FATAL_ERROR "could not remove ${path}")
    endif()
  else()
    message(STATUS "Already gone: ${path}")
  endif()
endforeach()
