# ov_private_system_bus: the tests' private system bus (private_system_bus.h).
# Include this file from every test folder that links it; it defines the target
# once.
include_guard(GLOBAL)

add_library(ov_private_system_bus STATIC ${CMAKE_CURRENT_LIST_DIR}/private_system_bus.cpp)
target_include_directories(ov_private_system_bus PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(ov_private_system_bus PRIVATE
  OV_BUS_POLICY_FILE="${CMAKE_SOURCE_DIR}/packaging/com.orvel.device-helper.conf")
target_link_libraries(ov_private_system_bus PRIVATE ovplatform)
ov_target_warnings(ov_private_system_bus)
