# ov_private_system_bus: the tests' private system bus (private_system_bus.h).
# Include this file from every test folder that links it; it defines the target
# once.
include_guard(GLOBAL)

# With it, the mock of polkit's authority that the bus runs (mock_polkit_authority.h).
add_library(ov_private_system_bus STATIC ${CMAKE_CURRENT_LIST_DIR}/private_system_bus.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mock_polkit_authority.cpp)
target_include_directories(ov_private_system_bus PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(ov_private_system_bus PRIVATE
  OV_BUS_POLICY_FILE="${CMAKE_SOURCE_DIR}/packaging/com.orvel.device-helper.conf"
  OV_MOCK_POLKIT_TEMPLATE="${CMAKE_CURRENT_LIST_DIR}/mock_polkit_authority.py")
target_link_libraries(ov_private_system_bus PRIVATE ov_platform ov_bus_interface PkgConfig::LIBSYSTEMD)
ov_target_warnings(ov_private_system_bus)
