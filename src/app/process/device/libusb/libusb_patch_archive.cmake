# Builds the daemon's libusb (and libuvc) archive from Debian's static one:
# renames or weakens symbols inside chosen members, links our replacement
# objects into members, and adds objects. Run at build time with cmake -P and
# these variables:
#   INPUT    Debian's archive
#   OUTPUT   the archive to write
#   AR, OBJCOPY, LD (LD only with MERGES)
#   RENAMES  member:old=new entries joined by '|'
#            (e.g. core.o:libusb_foo=ov_libusb_original_foo)
#   WEAKENS  member:symbol entries joined by '|': the member's definition
#            becomes weak, so that a strong one linked into the same member
#            takes over every call through the symbol, the member's own too
#   MERGES   member:object entries joined by '|': the object is linked into
#            the member (ld -r), after the renames and weakenings
#   OBJECTS  object files to add, joined by '|'
cmake_minimum_required(VERSION 3.25)

string(REPLACE "|" ";" RENAMES "${RENAMES}")
string(REPLACE "|" ";" OBJECTS "${OBJECTS}")
string(REPLACE "|" ";" WEAKENS "${WEAKENS}")
string(REPLACE "|" ";" MERGES "${MERGES}")

foreach(var INPUT OUTPUT AR OBJCOPY)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "libusb_patch_archive: ${var} is not set")
  endif()
endforeach()

get_filename_component(out_dir "${OUTPUT}" DIRECTORY)
set(work "${OUTPUT}.work")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}" "${out_dir}")
set(staged "${work}/staged.a")
file(COPY_FILE "${INPUT}" "${staged}")

function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${work}" RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "libusb_patch_archive: '${ARGN}' failed (${rc}): ${err}")
  endif()
endfunction()

# Group the renames, weakenings and merges by member.
set(members "")
foreach(entry IN LISTS RENAMES)
  if(NOT entry MATCHES "^([^:]+):([^=]+)=(.+)$")
    message(FATAL_ERROR "libusb_patch_archive: bad rename '${entry}'")
  endif()
  set(member "${CMAKE_MATCH_1}")
  string(MAKE_C_IDENTIFIER "${member}" key)
  list(APPEND members "${member}")
  list(APPEND objcopy_${key} "--redefine-sym" "${CMAKE_MATCH_2}=${CMAKE_MATCH_3}")
endforeach()
foreach(entry IN LISTS WEAKENS)
  if(NOT entry MATCHES "^([^:]+):(.+)$")
    message(FATAL_ERROR "libusb_patch_archive: bad weakening '${entry}'")
  endif()
  set(member "${CMAKE_MATCH_1}")
  string(MAKE_C_IDENTIFIER "${member}" key)
  list(APPEND members "${member}")
  list(APPEND objcopy_${key} "--weaken-symbol=${CMAKE_MATCH_2}")
endforeach()
foreach(entry IN LISTS MERGES)
  if(NOT entry MATCHES "^([^:]+):(.+)$")
    message(FATAL_ERROR "libusb_patch_archive: bad merge '${entry}'")
  endif()
  set(member "${CMAKE_MATCH_1}")
  string(MAKE_C_IDENTIFIER "${member}" key)
  list(APPEND members "${member}")
  list(APPEND merge_${key} "${CMAKE_MATCH_2}")
endforeach()
list(REMOVE_DUPLICATES members)

foreach(member IN LISTS members)
  string(MAKE_C_IDENTIFIER "${member}" key)
  run("${AR}" x "${staged}" "${member}")
  if(NOT EXISTS "${work}/${member}")
    message(FATAL_ERROR "libusb_patch_archive: ${INPUT} has no member ${member}")
  endif()
  if(objcopy_${key})
    run("${OBJCOPY}" ${objcopy_${key}} "${member}")
  endif()
  if(merge_${key})
    if(NOT DEFINED LD OR LD STREQUAL "")
      message(FATAL_ERROR "libusb_patch_archive: LD is not set")
    endif()
    run("${LD}" -r -o "${member}.merged" "${member}" ${merge_${key}})
    file(RENAME "${work}/${member}.merged" "${work}/${member}")
  endif()
  run("${AR}" r "${staged}" "${member}")
endforeach()

if(OBJECTS)
  run("${AR}" r "${staged}" ${OBJECTS})
endif()
run("${AR}" s "${staged}")

file(RENAME "${staged}" "${OUTPUT}")
file(REMOVE_RECURSE "${work}")
