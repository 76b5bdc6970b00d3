# Checks a program linked with our libusb archive:
#  - usbi_connect_device, usbi_disconnect_device and usbi_hotplug_exit are
#    defined once, by our libusb_hotplug_exit_workaround.cpp;
#  - libusb's originals are there under orvel_libusb_original_connect_device,
#    orvel_libusb_original_disconnect_device and
#    orvel_libusb_original_hotplug_exit, and nothing calls them;
#  - libusb's own callers reach ours: the back end's device discovery
#    (linux_enumerate_device) and usbi_alloc_device for usbi_connect_device,
#    its unplug handling (linux_device_disconnected) for
#    usbi_disconnect_device, libusb_exit and libusb_init's failure path for
#    usbi_hotplug_exit.
#   cmake -DOBJDUMP=... -DNM=... -DADDR2LINE=... -DBINARY=... -P check_linked_replacements.cmake
cmake_minimum_required(VERSION 3.25)

foreach(var OBJDUMP NM ADDR2LINE BINARY)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "check_linked_replacements: ${var} is not set")
  endif()
endforeach()

set(replacements usbi_connect_device usbi_disconnect_device usbi_hotplug_exit)
set(originals orvel_libusb_original_connect_device orvel_libusb_original_disconnect_device
              orvel_libusb_original_hotplug_exit)
set(callers_usbi_connect_device linux_enumerate_device usbi_alloc_device)
set(callers_usbi_disconnect_device linux_device_disconnected)
set(callers_usbi_hotplug_exit libusb_init libusb_exit)

execute_process(COMMAND "${NM}" --defined-only "${BINARY}" OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm ${BINARY} failed (${rc})")
endif()
foreach(name IN LISTS replacements originals)
  string(REGEX MATCHALL "(^|\n)[0-9a-f]+ [TtWw] ${name}\n" found "${symbols}")
  list(LENGTH found count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "expected one definition of ${name} in ${BINARY}, found ${count}")
  endif()
  string(REGEX MATCH "[0-9a-f]+" address_${name} "${found}")
endforeach()

foreach(name IN LISTS replacements)
  execute_process(COMMAND "${ADDR2LINE}" -e "${BINARY}" "0x${address_${name}}" OUTPUT_VARIABLE where)
  if(NOT where MATCHES "libusb_hotplug_exit_workaround\\.cpp")
    message(FATAL_ERROR "${name} at 0x${address_${name}} is not ours: ${where}")
  endif()
endforeach()

string(JOIN "|" targets ${replacements} ${originals})
execute_process(
  COMMAND "${OBJDUMP}" -d --no-show-raw-insn "${BINARY}"
  COMMAND grep -E "^[0-9a-f]+ <|(call|jmp)[a-z]* +[0-9a-f]+ <(${targets})>$"
  OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "disassembling ${BINARY} failed (${rc})")
endif()

string(REPLACE "\n" ";" lines "${listing}")
set(function "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-f]+ <([^>]+)>:$")
    set(function "${CMAKE_MATCH_1}")
  elseif(line MATCHES "<(${targets})>$")
    list(APPEND called_${CMAKE_MATCH_1} "${function}")
  endif()
endforeach()

foreach(name IN LISTS originals)
  if(called_${name})
    message(FATAL_ERROR "libusb's original ${name} is still called from: ${called_${name}}")
  endif()
endforeach()
foreach(name IN LISTS replacements)
  foreach(caller IN LISTS callers_${name})
    if(NOT caller IN_LIST called_${name})
      message(FATAL_ERROR "${caller} does not call our ${name} (callers: ${called_${name}})")
    endif()
  endforeach()
  message(STATUS "${name}: ours, called from ${called_${name}}")
endforeach()
