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
# they reach. With OV_SANITIZE "address" (the asan preset) that one build
# also serves the test suite: its programs carry the fuzzers' coverage
# instrumentation, which does nothing without libFuzzer linked in.
option(OV_FUZZ "Build the libFuzzer fuzzers (clang)" OFF)
if(OV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "OV_FUZZ needs clang (the asan and fuzz presets set it)")
  endif()
  if(NOT OV_SANITIZE MATCHES "^(|address|fuzzer)$")
    message(FATAL_ERROR "OV_FUZZ brings AddressSanitizer and UBSan; OV_SANITIZE may be empty or address")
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

# Link options of a shared library that must resolve every symbol itself
# (no undefined reference left for the program to supply). clang links a
# sanitizer's runtime into executables only, never into a shared library,
# whose calls into the runtime are then resolved by the program that loads
# it: a sanitized clang build drops the check (the other builds keep it).
# A program that loads such a library links the runtime itself: it needs the
# same compiler and OV_SANITIZER_LINK_FLAGS.
if(_ov_san_flags AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(OV_SHARED_NO_UNDEFINED "")
else()
  set(OV_SHARED_NO_UNDEFINED "LINKER:--no-undefined")
endif()
set(OV_SANITIZER_LINK_FLAGS ${_ov_san_link_flags})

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
