# OV_SANITIZE selects an instrumented build of everything in the tree:
#   ""        plain build
#   "address" AddressSanitizer + UndefinedBehaviorSanitizer (+ LeakSanitizer)
#   "thread"  ThreadSanitizer
#   "fuzzer"  the libFuzzer build (clang only, set by OV_FUZZ): coverage for
#             libFuzzer plus AddressSanitizer and UndefinedBehaviorSanitizer;
#             the fuzzers themselves add -fsanitize=fuzzer when they link
set(OV_SANITIZE "" CACHE STRING "Sanitizer build: empty, address or thread")
set_property(CACHE OV_SANITIZE PROPERTY STRINGS "" address thread)

# OV_FUZZ builds the fuzzers of fuzz/ over an instrumented build of the code
# they reach (see the fuzz preset).
option(OV_FUZZ "Build the libFuzzer fuzzers (clang)" OFF)
if(OV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "OV_FUZZ needs clang (the fuzz preset sets it)")
  endif()
  if(NOT OV_SANITIZE STREQUAL "" AND NOT OV_SANITIZE STREQUAL "fuzzer")
    message(FATAL_ERROR "OV_FUZZ brings its own sanitizers; leave OV_SANITIZE empty")
  endif()
  set(OV_SANITIZE "fuzzer")
endif()

if(OV_SANITIZE STREQUAL "fuzzer")
  set(_ov_san_flags -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  set(_ov_san_link_flags -fsanitize=address,undefined)
elseif(OV_SANITIZE STREQUAL "address")
  set(_ov_san_flags -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
elseif(OV_SANITIZE STREQUAL "thread")
  set(_ov_san_flags -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT OV_SANITIZE STREQUAL "")
  message(FATAL_ERROR "OV_SANITIZE must be empty, address or thread (got '${OV_SANITIZE}')")
endif()
if(NOT DEFINED _ov_san_link_flags)
  set(_ov_san_link_flags ${_ov_san_flags})
endif()

if(_ov_san_flags)
  add_compile_options(${_ov_san_flags})
  add_link_options(${_ov_san_link_flags})
  add_compile_definitions(OV_SANITIZER_BUILD=1)
endif()

# In a ThreadSanitizer build every program carries the suppressions of the
# races inside uninstrumented libraries (tsan_suppressions.c), the daemon and
# the programs the tests start as well as the test programs: each executable
# made after this point links them (and their close() and fclose() that tell
# ThreadSanitizer of descriptors the emulator's preload library closes), but
# one whose property OV_TSAN_SUPPORT is OFF.
if(OV_SANITIZE STREQUAL "thread")
  add_library(ov_tsan_suppressions OBJECT ${CMAKE_CURRENT_LIST_DIR}/tsan_suppressions.c)
  target_compile_options(ov_tsan_suppressions PRIVATE -fno-sanitize=all)
  # Within this build only: an installed library's users link none of it.
  link_libraries("$<BUILD_INTERFACE:$<$<AND:$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>,$<NOT:$<STREQUAL:$<TARGET_PROPERTY:OV_TSAN_SUPPORT>,OFF>>>:ov_tsan_suppressions>>")
else()
  add_library(ov_tsan_suppressions INTERFACE)  # nothing to carry
endif()
