# SPDX-FileCopyrightText: 2026 The heapint authors
# SPDX-License-Identifier: MIT
#
# The install's record of the files it wrote, and the uninstall that acts on it.
#
# The install includes this file before its first file and calls
# heapint_record_begin, which refuses a prefix or DESTDIR that the record
# could not carry, leaving the last record as it was, and otherwise replaces
# it with one that says an install has begun; after its last file it calls
# heapint_record_end, which writes the whole record. For each file the record
# holds where the kernel put it (DESTDIR and links resolved as the kernel
# does), its inode and change time, which any later write, chmod or
# replacement moves, and its SHA-256.
#
# Run with -D RECORD=FILE -P, by the uninstall target, it removes the files
# that the record lists. Every file that is still there must be the one the
# install wrote, at the same real location, and one that this user may
# remove; if any is not, or the record is not whole, it removes nothing,
# names each file and why, and fails.
cmake_minimum_required(VERSION 3.25)

set(heapint_record_header "heapint install record, version 1")

# What a path in the record may not hold. CMake's install keeps its list of
# files as a CMake list, split at ';' and grouped by '[' and ']'; it reads a
# backslash as a slash; and the record holds one path a line.
set(heapint_unsafe "[][;\\\n]")

# Refuses a path that the record cannot carry; outcome says what that leaves.
function(heapint_refuse_unsafe what path outcome)
  if(path MATCHES "${heapint_unsafe}")
    message(FATAL_ERROR "${what} '${path}' holds a ';', '[', ']', backslash or line break, "
      "which the install's record of its files cannot carry. ${outcome}")
  endif()
endfunction()

# What identifies the file at path, not following a link: its inode and its
# change time, to the nanosecond. (Not its device, whose number some file
# systems change at each mount.) Empty if stat fails; var_error then holds why.
function(heapint_identity path var)
  execute_process(COMMAND stat -c "%i %.9Z" -- "${path}"
    RESULT_VARIABLE failed OUTPUT_VARIABLE id ERROR_VARIABLE error
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_STRIP_TRAILING_WHITESPACE)
  if(failed)
    set(id "")
  endif()
  set(${var} "${id}" PARENT_SCOPE)
  set(${var}_error "${error}" PARENT_SCOPE)
endfunction()

function(heapint_record_begin record)
  heapint_refuse_unsafe("The install prefix" "${CMAKE_INSTALL_PREFIX}" "Nothing was installed.")
  heapint_refuse_unsafe("DESTDIR" "$ENV{DESTDIR}" "Nothing was installed.")
  if("$ENV{DESTDIR}" MATCHES "^~[^/]")
    message(FATAL_ERROR "DESTDIR '$ENV{DESTDIR}' begins with ~name, which CMake reads as that "
      "user's home folder and the install's record of its files cannot place; give the "
      "folder's path instead. Nothing was installed.")
  endif()
  file(WRITE "${record}" "${heapint_record_header}\n")
  # CMake leaves a file whose time is within a second of its source's as it
  # finds it ("Up-to-date"), whatever its bytes; the record would then name
  # a file that this install did not write. Every file is written.
  set(ENV{CMAKE_INSTALL_ALWAYS} 1)
endfunction()

function(heapint_record_end record)
  # The install reads a DESTDIR of ~ or ~/... as the home folder, and the
  # kernel a relative one against the physical folder the install runs in,
  # following each link before it takes a "..", as realpath does here.
  set(destdir "$ENV{DESTDIR}")
  if(destdir MATCHES "^~" AND DEFINED ENV{HOME})
    string(SUBSTRING "${destdir}" 1 -1 rest)
    set(destdir "$ENV{HOME}${rest}")
  endif()
  set(text "${heapint_record_header}\ndestdir $ENV{DESTDIR}\n")
  foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
    get_filename_component(folder "${destdir}${file}" DIRECTORY)
    get_filename_component(name "${file}" NAME)
    execute_process(COMMAND realpath -e -- "${folder}"
      RESULT_VARIABLE failed OUTPUT_VARIABLE folder ERROR_VARIABLE error
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_STRIP_TRAILING_WHITESPACE)
    if(failed)
      message(FATAL_ERROR "The install cannot find the folder it wrote ${file} to: ${error} "
        "The record says the install did not finish.")
    endif()
    cmake_path(APPEND folder "${name}" OUTPUT_VARIABLE path)
    heapint_refuse_unsafe("The installed file" "${path}"
      "The files are installed, but the record says the install did not finish.")
    heapint_identity("${path}" id)
    if(id STREQUAL "" OR IS_SYMLINK "${path}" OR IS_DIRECTORY "${path}")
      message(FATAL_ERROR "The install cannot record ${path}: it is not a file there. "
        "${id_error} The record says the install did not finish.")
    endif()
    file(SHA256 "${path}" sum)
    string(APPEND text "file ${id} ${sum} ${path}\n")
  endforeach()
  file(WRITE "${record}" "${text}complete\n")
endfunction()

if(NOT CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  return() # included by the install, which needs only the functions above
endif()

# The uninstall.
set(ENV{LC_ALL} C) # stat's messages are read below
if(NOT EXISTS "${RECORD}")
  message(FATAL_ERROR "Nothing has been installed from this build: ${RECORD} is missing.")
endif()

# The record, one line a variable, numbered from 1: line_1 ... line_<count>.
file(READ "${RECORD}" text)
if(NOT text MATCHES "\n$")
  message(FATAL_ERROR "${RECORD} is damaged: its last line is cut short. Nothing was removed.")
endif()
set(count 0)
while(NOT text STREQUAL "")
  math(EXPR count "${count} + 1")
  string(FIND "${text}" "\n" end)
  string(SUBSTRING "${text}" 0 ${end} line_${count})
  math(EXPR next "${end} + 1")
  string(SUBSTRING "${text}" ${next} -1 text)
endwhile()

if(NOT line_1 STREQUAL heapint_record_header)
  message(FATAL_ERROR "${RECORD} is not a record that the install wrote. Nothing was removed.")
endif()
if(NOT line_${count} STREQUAL "complete")
  message(FATAL_ERROR "The last install from this build did not finish, so what it wrote is "
    "not known. Nothing was removed; install again, then uninstall.")
endif()
if(count LESS 4 OR NOT line_2 MATCHES "^destdir ")
  message(FATAL_ERROR "${RECORD} is damaged. Nothing was removed.")
endif()
string(SUBSTRING "${line_2}" 8 -1 recorded_destdir)
if(NOT "$ENV{DESTDIR}" STREQUAL "" AND NOT "$ENV{DESTDIR}" STREQUAL "${recorded_destdir}")
  message(FATAL_ERROR "DESTDIR is '$ENV{DESTDIR}', but the last install from this build was "
    "made with DESTDIR='${recorded_destdir}'. Nothing was removed. The uninstall needs no "
    "DESTDIR: the record holds where each file went.")
endif()

# Why this user may not remove the file at path, or "" if it may: the folder
# must be writable and searchable, and where it is sticky, either it or the
# file must be this user's (or the user root).
function(heapint_why_not_removable path var)
  execute_process(COMMAND sh -c [[
    d=${1%/*}; d=${d:-/}
    if ! test -w "$d" || ! test -x "$d"; then
      echo "its folder is not writable and searchable by this user"; exit
    fi
    me=$(id -u) && mode=$(stat -c %a -- "$d") && owners=$(stat -c %u -- "$d" "$1") || exit 1
    if [ $((0$mode & 01000)) -ne 0 ] && [ "$me" != 0 ]; then
      for owner in $owners; do [ "$owner" = "$me" ] && exit; done
      echo "its folder is sticky, and neither it nor the file is this user's"
    fi]] sh "${path}"
    RESULT_VARIABLE failed OUTPUT_VARIABLE why ERROR_VARIABLE error
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_STRIP_TRAILING_WHITESPACE)
  if(failed)
    set(why "cannot be examined: ${error}")
  endif()
  set(${var} "${why}" PARENT_SCOPE)
endfunction()

# Every file is checked before any is removed.
set(problems "")
set(present "")
set(gone "")
math(EXPR last_file "${count} - 1")
foreach(i RANGE 3 ${last_file})
  set(line "${line_${i}}")
  if(NOT line MATCHES "^file ([0-9]+ [0-9]+\\.[0-9]+) ([0-9a-f]+) (/.*[^/])$")
    message(FATAL_ERROR "${RECORD} is damaged at line ${i}. Nothing was removed.")
  endif()
  set(id "${CMAKE_MATCH_1}")
  set(sum "${CMAKE_MATCH_2}")
  set(path "${CMAKE_MATCH_3}")
  string(LENGTH "${sum}" length)
  if(NOT length EQUAL 64)
    message(FATAL_ERROR "${RECORD} is damaged at line ${i}. Nothing was removed.")
  endif()
  cmake_path(NORMAL_PATH path OUTPUT_VARIABLE normal)
  if(NOT normal STREQUAL path OR path MATCHES "${heapint_unsafe}")
    string(APPEND problems "\n  ${path}: a path that the record cannot carry")
    continue()
  endif()
  # Each folder on the way was a real one when the file was installed.
  set(folder "${path}")
  set(link "")
  while(NOT folder STREQUAL "/" AND link STREQUAL "")
    get_filename_component(folder "${folder}" DIRECTORY)
    if(IS_SYMLINK "${folder}")
      set(link "${folder}")
    endif()
  endwhile()
  heapint_identity("${path}" now)
  if(NOT link STREQUAL "")
    string(APPEND problems "\n  ${path}: now reached through a link, ${link}")
  elseif(IS_SYMLINK "${path}")
    string(APPEND problems "\n  ${path}: now a link")
  elseif(now STREQUAL "" AND now_error MATCHES ": (No such file or directory|Not a directory)$")
    list(APPEND gone ${i})
  elseif(now STREQUAL "")
    string(APPEND problems "\n  ${path}: cannot be examined: ${now_error}")
  elseif(NOT now STREQUAL id)
    string(APPEND problems "\n  ${path}: changed since the install")
  elseif(NOT EXISTS "${path}") # EXISTS needs read permission
    string(APPEND problems "\n  ${path}: cannot be read")
  else()
    file(SHA256 "${path}" now_sum)
    heapint_why_not_removable("${path}" why)
    if(NOT now_sum STREQUAL sum)
      string(APPEND problems "\n  ${path}: changed since the install")
    elseif(NOT why STREQUAL "")
      string(APPEND problems "\n  ${path}: cannot be removed: ${why}")
    else()
      list(APPEND present ${i})
    endif()
  endif()
  set(path_${i} "${path}")
endforeach()
if(NOT problems STREQUAL "")
  message(FATAL_ERROR "Nothing was removed, since these files are not as the last install from "
    "this build left them, or cannot be removed:${problems}")
endif()

set(failed "")
# file(REMOVE) is silent when it fails, so each file is looked for again.
foreach(i IN LISTS present)
  file(REMOVE "${path_${i}}")
  heapint_identity("${path_${i}}" now)
  if(NOT now STREQUAL "")
    string(APPEND failed "\n  ${path_${i}}")
  else()
    message(STATUS "Removing: ${path_${i}}")
  endif()
endforeach()
foreach(i IN LISTS gone)
  message(STATUS "Already gone: ${path_${i}}")
endforeach()
if(NOT failed STREQUAL "")
  message(FATAL_ERROR "These files could not be removed:${failed}")
endif()
if(present STREQUAL "")
  message(STATUS "Nothing left to remove: the files of the last install are all gone.")
endif()
