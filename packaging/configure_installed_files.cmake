# Run by `cmake --install` (install(SCRIPT) in packaging/CMakeLists.txt):
# makes the unit and the activation file for the prefix of this install, so
# that `cmake --install build --prefix P` gets files that name paths under P.
#
# Input variables (set by the install(CODE) before this script): the
# templates' directory OV_TEMPLATES, the output directory OV_GENERATED, and
# the values of ORVEL_LIBEXEC_DIR, ORVEL_DBUS_INTERFACES_DIR (relative ones
# are completed with the install prefix here), ORVEL_LOG_DIR and
# ORVEL_UNIT_LOG_DIRECTORY.

foreach(dir ORVEL_LIBEXEC_DIR ORVEL_DBUS_INTERFACES_DIR)
  if(NOT IS_ABSOLUTE "${${dir}}")
    set(${dir} "${CMAKE_INSTALL_PREFIX}/${${dir}}")
  endif()
endforeach()
configure_file("${OV_TEMPLATES}/com.orvel.device-helper.service.in" "${OV_GENERATED}/com.orvel.device-helper.service"
               @ONLY)
configure_file("${OV_TEMPLATES}/com.orvel.device-helper.dbus-service.in"
               "${OV_GENERATED}/dbus/com.orvel.device-helper.service" @ONLY)
