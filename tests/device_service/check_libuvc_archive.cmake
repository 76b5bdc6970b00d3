# Checks the daemon's libuvc archive: each replaced function is defined once,
# strong, inside the member whose own calls it must take (libuvc's original
# was weakened there and our object linked in), and our code is in that
# member.
#   cmake -DNM=... -DARCHIVE=... -P check_libuvc_archive.cmake
execute_process(COMMAND "${NM}" -A -C --defined-only "${ARCHIVE}" OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm ${ARCHIVE} failed (${rc})")
endif()

function(expect_one_strong member name)
  string(REGEX MATCHALL "[^\n]*:[0-9a-f]+ [TtWw] ${name}\n" found "${symbols}")
  list(LENGTH found count)
  if(NOT count EQUAL 1 OR NOT found MATCHES ":${member}:[0-9a-f]+ T ")
    message(FATAL_ERROR "expected one strong ${name} in ${member}; found: ${found}")
  endif()
endfunction()

function(expect_ours member fragment)
  string(REGEX MATCHALL "[^\n]*:${member}:[0-9a-f]+ [Tt] [^\n]*${fragment}[^\n]*\n" found "${symbols}")
  if(found STREQUAL "")
    message(FATAL_ERROR "our ${fragment} is not linked into ${member}")
  endif()
endfunction()

expect_one_strong("device\\.c\\.o" uvc_parse_vc)
expect_ours("device\\.c\\.o" "device_helper::libuvc006::scanStreamingInterface")
expect_one_strong("stream\\.c\\.o" uvc_query_stream_ctrl)
expect_one_strong("stream\\.c\\.o" uvc_get_stream_ctrl_format_size)
expect_ours("stream\\.c\\.o" "device_helper::negotiationInterval")
message(STATUS "libuvc archive: replaced descriptor scan and stream negotiation in place")
