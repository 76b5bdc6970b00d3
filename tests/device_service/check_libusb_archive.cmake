# Checks the daemon's libusb archive: libusb's own
# libusb_set_interface_alt_setting is renamed inside core.o, and the only
# definition under that name is our guarded replacement.
#   cmake -DNM=... -DARCHIVE=... -P check_libusb_archive.cmake
execute_process(COMMAND "${NM}" -A --defined-only "${ARCHIVE}" OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm ${ARCHIVE} failed (${rc})")
endif()

function(definitions name out)
  string(REGEX MATCHALL "[^\n]*:[^:\n]+:[0-9a-f]+ T ${name}\n" found "${symbols}")
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

definitions(libusb_set_interface_alt_setting replacement)
list(LENGTH replacement count)
if(NOT count EQUAL 1 OR NOT replacement MATCHES ":libusb_altsetting_fix\\.cpp\\.o:")
  message(FATAL_ERROR "expected one libusb_set_interface_alt_setting, from our object; found: ${replacement}")
endif()

definitions(ov_libusb_original_set_interface_alt_setting original)
list(LENGTH original count)
if(NOT count EQUAL 1 OR NOT original MATCHES ":core\\.o:")
  message(FATAL_ERROR "expected libusb's original renamed inside core.o; found: ${original}")
endif()
message(STATUS "libusb archive: guarded libusb_set_interface_alt_setting in place")
