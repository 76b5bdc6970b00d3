# Builds the stand-alone project in identity_project/ with nothing but the
# identity helper and checks the note readelf finds in its program.
#   cmake -DMODULE=... -DSOURCE=... -DBINARY=... -DGENERATOR=... -DREADELF=... -P check_identity_project.cmake
file(REMOVE_RECURSE "${BINARY}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${BINARY}" -G "${GENERATOR}"
          "-DORVEL_CLIENT_IDENTITY_MODULE=${MODULE}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring the stand-alone project failed:\n${out}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${BINARY}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building the stand-alone project failed:\n${out}")
endif()
execute_process(COMMAND "${READELF}" -n --wide "${BINARY}/photo_app" RESULT_VARIABLE rc OUTPUT_VARIABLE notes ERROR_VARIABLE notes)
# "com.orvel.photodesk" (19 bytes), NUL, no team, NUL: 21 bytes.
if(NOT rc EQUAL 0 OR NOT notes MATCHES "\\.note\\.orvel\\.identity" OR NOT notes MATCHES "ORVEL +0x00000015"
   OR NOT notes MATCHES "63 6f 6d 2e 6f 72 76 65 6c 2e 70 68 6f 74 6f 64 65 73 6b 00 00")
  message(FATAL_ERROR "no identity note as expected in photo_app:\n${notes}")
endif()
file(REMOVE_RECURSE "${BINARY}")
message(STATUS "stand-alone project: identity note in place")
