find_package(GTest REQUIRED)
include(GoogleTest)

# ov_add_gtest(<name> SOURCES ... [LIBS ...] [TIMEOUT seconds] [LABELS ...]
#              [RESOURCE_LOCK name])
# Builds a GoogleTest executable and registers each of its test cases with CTest.
# Test cases that share a RESOURCE_LOCK never run at the same time under
# `ctest -j` (for example, those that create the same named channel objects).
function(ov_add_gtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  ov_target_warnings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} ov_tsan_suppressions GTest::gtest GTest::gmock Threads::Threads)
  if(NOT ARG_LIBS MATCHES "GTest::gtest_main|vcam_test_main")
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  set(extra_properties)
  if(ARG_RESOURCE_LOCK)
    list(APPEND extra_properties RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}" ${extra_properties})
endfunction()
