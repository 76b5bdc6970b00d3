# Builds the daemon's libusb and libuvc archives from Debian's static ones:
# renames or weakens symbols inside chosen members, links our replacement
# objects into members, and adds objects. Run at build time with cmake -P and
# these variables:
#   INPUT    Debian's archive
#   OUTPUT   the archive to write
#   AR, OBJCOPY; OBJDUMP (only with RENAMES), LD (only with MERGES)
#   RENAMES  member:old=new entries joined by '|'
#            (e.g. core.o:libusb_foo=ov_libusb_original_foo)
#   WEAKENS  member:symbol entries joined by '|': the member's definition
#            becomes weak, so that a strong one linked into the same member
#            takes over every call through the symbol, the member's own too
#   MERGES   member:object entries joined by '|': the object is linked into
#            the member (ld -r), after the renames and weakenings
#   OBJECTS  object files to add, joined by '|'
#
# A rename gives libusb's own definition the new name; the old name is then
# defined by one of our objects. `objcopy --redefine-sym` renames the
# definition and every reference in the member alike, so when the member
# calls the function itself (core.o's usbi_alloc_device calls
# usbi_connect_device) those calls would keep reaching the original. For such
# a member the original gets the new name as an added global symbol at the
# same address, and the old name stays only as a weak definition that our
# strong one overrides at link time: every call, inside the member or not,
# reaches the replacement. A member that does not call the function gets the
# plain rename, so that a missing replacement fails the link.
# The step fails when a member or a definition it expects is missing: the
# archive is not the libusb our replacements were written for.
cmake_minimum_required(VERSION 3.25)

string(REPLACE "|" ";" RENAMES "${RENAMES}")
string(REPLACE "|" ";" OBJECTS "${OBJECTS}")
string(REPLACE "|" ";" WEAKENS "${WEAKENS}")
string(REPLACE "|" ";" MERGES "${MERGES}")

set(required INPUT OUTPUT AR OBJCOPY)
if(RENAMES)
  list(APPEND required OBJDUMP)
endif()
if(MERGES)
  list(APPEND required LD)
endif()
foreach(var IN LISTS required)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "patch_static_archive: ${var} is not set")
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
    message(FATAL_ERROR "patch_static_archive: '${ARGN}' failed (${rc}): ${err}")
  endif()
endfunction()

# Group the edits by member: each entry of `entries` is "member:value";
# the values of one member are collected in <prefix>_<member as identifier>.
set(members "")
macro(group_by_member entries what prefix)
  foreach(entry IN LISTS ${entries})
    if(NOT entry MATCHES "^([^:]+):(.+)$")
      message(FATAL_ERROR "patch_static_archive: bad ${what} '${entry}'")
    endif()
    string(MAKE_C_IDENTIFIER "${CMAKE_MATCH_1}" key)
    list(APPEND members "${CMAKE_MATCH_1}")
    list(APPEND ${prefix}_${key} "${CMAKE_MATCH_2}")
  endforeach()
endmacro()
group_by_member(RENAMES rename renames)
group_by_member(WEAKENS weakening weakens)
group_by_member(MERGES merge merge)
foreach(rename IN LISTS RENAMES)
  if(NOT rename MATCHES "^[^:]+:[^=]+=.+$")
    message(FATAL_ERROR "patch_static_archive: bad rename '${rename}'")
  endif()
endforeach()
list(REMOVE_DUPLICATES members)

function(objdump_of member flag out)
  execute_process(COMMAND "${OBJDUMP}" ${flag} "${member}" WORKING_DIRECTORY "${work}"
                  OUTPUT_VARIABLE text RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "patch_static_archive: objdump ${flag} ${member} failed (${rc}): ${err}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

foreach(member IN LISTS members)
  string(MAKE_C_IDENTIFIER "${member}" key)
  run("${AR}" x "${staged}" "${member}")
  if(NOT EXISTS "${work}/${member}")
    message(FATAL_ERROR "patch_static_archive: ${INPUT} has no member ${member}")
  endif()
  set(edits "")
  foreach(symbol IN LISTS weakens_${key})
    list(APPEND edits "--weaken-symbol=${symbol}")
  endforeach()
  if(renames_${key})
    objdump_of("${member}" -t symbols)
    objdump_of("${member}" -r relocations)
  endif()
  foreach(rename IN LISTS renames_${key})
    string(REPLACE "=" ";" pair "${rename}")
    list(GET pair 0 old)
    list(GET pair 1 new)
    # "0000000000000600 g     F .text	0000000000000075 .hidden usbi_connect_device"
    if(NOT symbols MATCHES "(^|\n)([0-9a-f]+) g +F ([^ \t]+)\t[0-9a-f]+ (\.hidden )?${old}(\n|$)")
      message(FATAL_ERROR "patch_static_archive: ${member} defines no global function ${old}")
    endif()
    set(address "${CMAKE_MATCH_2}")
    set(section "${CMAKE_MATCH_3}")
    if(relocations MATCHES "[ \t]${old}([-+]0x[0-9a-f]+)?(\n|$)")
      list(APPEND edits "--add-symbol" "${new}=${section}:0x${address},global,function" "--weaken-symbol" "${old}")
    else()
      list(APPEND edits "--redefine-sym" "${old}=${new}")
    endif()
  endforeach()
  if(edits)
    run("${OBJCOPY}" ${edits} "${member}")
  endif()
  if(merge_${key})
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
