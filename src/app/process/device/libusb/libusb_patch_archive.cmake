# Builds the daemon's libusb archive from Debian's static libusb-1.0.a:
# renames symbols inside chosen members and adds our replacement objects.
# Run at build time with cmake -P and these variables:
#   INPUT    Debian's archive
#   OUTPUT   the archive to write
#   AR, OBJCOPY
#   RENAMES  member:old=new entries joined by '|'
#            (e.g. core.o:libusb_foo=ov_libusb_original_foo)
#   OBJECTS  object files to add, joined by '|'
cmake_minimum_required(VERSION 3.25)

string(REPLACE "|" ";" RENAMES "${RENAMES}")
string(REPLACE "|" ";" OBJECTS "${OBJECTS}")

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

# Group the renames by member.
set(members "")
foreach(entry IN LISTS RENAMES)
  if(NOT entry MATCHES "^([^:]+):([^=]+)=(.+)$")
    message(FATAL_ERROR "libusb_patch_archive: bad rename '${entry}'")
  endif()
  set(member "${CMAKE_MATCH_1}")
  string(MAKE_C_IDENTIFIER "${member}" key)
  list(APPEND members "${member}")
  list(APPEND redefine_${key} "--redefine-sym" "${CMAKE_MATCH_2}=${CMAKE_MATCH_3}")
endforeach()
list(REMOVE_DUPLICATES members)

foreach(member IN LISTS members)
  string(MAKE_C_IDENTIFIER "${member}" key)
  run("${AR}" x "${staged}" "${member}")
  if(NOT EXISTS "${work}/${member}")
    message(FATAL_ERROR "libusb_patch_archive: ${INPUT} has no member ${member}")
  endif()
  run("${OBJCOPY}" ${redefine_${key}} "${member}")
  run("${AR}" r "${staged}" "${member}")
endforeach()

if(OBJECTS)
  run("${AR}" r "${staged}" ${OBJECTS})
endif()
run("${AR}" s "${staged}")

file(RENAME "${staged}" "${OUTPUT}")
file(REMOVE_RECURSE "${work}")
