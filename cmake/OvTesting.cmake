find_package(GTest REQUIRED)
include(GoogleTest)

# What each long test took, measured (tests/test_costs.txt, names without a
# parameterised test's "# GetParam()" comment): ctest starts the longest
# first, so that the suite does not end on one long test started last.
file(STRINGS "${PROJECT_SOURCE_DIR}/tests/test_costs.txt" _ov_cost_lines REGEX "^[0-9]")
set(_ov_costs_script "")
foreach(line IN LISTS _ov_cost_lines)
  if(line MATCHES "^([0-9.]+)[ \t]+([^ \t]+)$")
    string(APPEND _ov_costs_script "set([==[_ov_cost_${CMAKE_MATCH_2}]==] ${CMAKE_MATCH_1})\n")
    set("_ov_cost_${CMAKE_MATCH_2}" ${CMAKE_MATCH_1})
  endif()
endforeach()
set(OV_TEST_COSTS_SCRIPT "${CMAKE_BINARY_DIR}/ov_test_costs.cmake")
file(CONFIGURE OUTPUT "${OV_TEST_COSTS_SCRIPT}" CONTENT "${_ov_costs_script}")

# ov_test_cost(<test>...): gives tests made with add_test their measured cost.
function(ov_test_cost)
  foreach(test IN LISTS ARGN)
    if(DEFINED "_ov_cost_${test}")
      set_tests_properties(${test} PROPERTIES COST "${_ov_cost_${test}}")
    endif()
  endforeach()
endfunction()

# ov_add_gtest(<name> SOURCES ... [LIBS ...] [TIMEOUT seconds] [LABELS ...]
#              [RESOURCE_LOCK name])
# Builds a GoogleTest executable and registers each of its test cases with CTest,
# with its labels (and `vcam` when it runs under the camera emulator, i.e.
# links vcam_test_main) and its measured cost. Test cases that share a
# RESOURCE_LOCK never run at the same time under `ctest -j`.
function(ov_add_gtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  ov_target_warnings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock Threads::Threads)
  if(NOT ARG_LIBS MATCHES "GTest::gtest_main|vcam_test_main")
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  set(labels ${ARG_LABELS})
  if("vcam_test_main" IN_LIST ARG_LIBS)
    list(APPEND labels vcam)
  endif()
  list(REMOVE_DUPLICATES labels)
  set(extra_properties)
  if(ARG_RESOURCE_LOCK)
    list(APPEND extra_properties RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    TEST_LIST ${name}_TESTS
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} ${extra_properties})
  # gtest_discover_tests passes its PROPERTIES on as one flat list, which
  # would split a list of labels into property names; the labels and costs
  # are therefore set by a script of their own that ctest reads after the
  # discovered tests.
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake")
  file(CONFIGURE OUTPUT "${script}" CONTENT [=[
include([==[@OV_TEST_COSTS_SCRIPT@]==])
foreach(test IN LISTS @name@_TESTS)
  set_tests_properties("${test}" PROPERTIES LABELS [==[@labels@]==])
  # A parameterised test's name goes on with "  # GetParam() = ...".
  string(REGEX REPLACE " .*" "" key "${test}")
  if(DEFINED "_ov_cost_${key}")
    set_tests_properties("${test}" PROPERTIES COST "${_ov_cost_${key}}")
  endif()
endforeach()
]=] @ONLY)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()
