# Where `cmake --install` puts what the system's services read: the systemd
# unit, the D-Bus activation file, policy and interface XML, polkit's
# actions. Each comes from the package that owns the directory (pkg-config
# systemd, dbus-1, polkit-gobject-1) with the install prefix in place of that
# package's own, so that an install under any prefix stays under it
# (`cmake --install build --prefix /opt/orvel` writes below /opt/orvel
# only). Only for the prefix /usr are the directories the packages' own
# absolute ones (systemd's /lib/systemd/system on Debian).
#
# Each ORVEL_*_DIR below is a DESTINATION for install(): relative to the
# prefix (so that `cmake --install --prefix` is followed), absolute for the
# prefix /usr. A packager may set any of them in the cache.
#
#   ORVEL_SYSTEMD_UNIT_DIR          systemd system units
#   ORVEL_SYSTEMD_USER_UNIT_DIR     systemd user units (the camera bridge)
#   ORVEL_DBUS_SYSTEM_CONF_DIR      system-bus policy files
#   ORVEL_DBUS_SYSTEM_SERVICES_DIR  system-bus activation files
#   ORVEL_DBUS_INTERFACES_DIR       D-Bus interface XML
#   ORVEL_POLKIT_ACTIONS_DIR        polkit action files
#
# ov_install_path(<out> <dir>) gives the absolute path a DESTINATION stands
# for under the prefix known at configure time; file contents that must name
# an installed path (ExecStart=, Exec=) are made at install time instead, with
# the prefix of that install (packaging/CMakeLists.txt).

include_guard(GLOBAL)
include(GNUInstallDirs)
find_package(PkgConfig REQUIRED)

# <out>: <module>'s <variable> with the prefix (and systemd's root prefix)
# replaced by a marker, as a path relative to the prefix; <fallback> when
# pkg-config does not know it or it does not follow the prefix.
function(_ov_prefix_relative_dir out module variable fallback)
  set(marker "/ORVEL-INSTALL-PREFIX")
  execute_process(
    COMMAND ${PKG_CONFIG_EXECUTABLE} --define-variable=prefix=${marker} --define-variable=root_prefix=${marker}
            --define-variable=rootprefix=${marker} --define-variable=original_prefix=${marker}
            --variable=${variable} ${module}
    OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result ERROR_QUIET)
  string(LENGTH "${marker}/" marker_length)
  string(FIND "${value}" "${marker}/" at)
  if(result EQUAL 0 AND at EQUAL 0)
    string(SUBSTRING "${value}" ${marker_length} -1 relative)
    set(${out} "${relative}" PARENT_SCOPE)
  else()
    set(${out} "${fallback}" PARENT_SCOPE)
  endif()
endfunction()

# <out>: <module>'s own absolute <variable>, or /usr/<fallback>.
function(_ov_package_dir out module variable fallback)
  execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --variable=${variable} ${module}
                  OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result ERROR_QUIET)
  if(result EQUAL 0 AND IS_ABSOLUTE "${value}")
    set(${out} "${value}" PARENT_SCOPE)
  else()
    set(${out} "/usr/${fallback}" PARENT_SCOPE)
  endif()
endfunction()

# Sets the cache entry <name> to the directory for the configured prefix.
# Build trees configured before the directories followed the prefix hold the
# old absolute default <stale> as a PATH entry: it gives way (a value given
# with -D is kept).
function(_ov_system_dir name module variable subdir fallback stale description)
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    _ov_package_dir(dir ${module} ${variable} "${fallback}")
  else()
    _ov_prefix_relative_dir(dir ${module} ${variable} "${fallback}")
  endif()
  if(NOT subdir STREQUAL "")
    set(dir "${dir}/${subdir}")
  endif()
  if(DEFINED CACHE{${name}})
    get_property(type CACHE ${name} PROPERTY TYPE)
    if(type STREQUAL "PATH" AND "$CACHE{${name}}" STREQUAL "${stale}" AND NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
      unset(${name} CACHE)
    endif()
  endif()
  set(${name} "${dir}" CACHE STRING "${description} (relative: under the install prefix)")
endfunction()

_ov_system_dir(ORVEL_SYSTEMD_UNIT_DIR systemd systemdsystemunitdir "" "lib/systemd/system" "/lib/systemd/system"
               "Where systemd units are installed")
_ov_system_dir(ORVEL_SYSTEMD_USER_UNIT_DIR systemd systemduserunitdir "" "lib/systemd/user" "/usr/lib/systemd/user"
               "Where systemd user units are installed")
_ov_system_dir(ORVEL_DBUS_SYSTEM_CONF_DIR dbus-1 datadir "dbus-1/system.d" "share/dbus-1/system.d"
               "/usr/share/dbus-1/system.d" "Where system-bus policy files are installed")
_ov_system_dir(ORVEL_DBUS_SYSTEM_SERVICES_DIR dbus-1 system_bus_services_dir "" "share/dbus-1/system-services"
               "/usr/share/dbus-1/system-services" "Where system-bus activation files are installed")
_ov_system_dir(ORVEL_DBUS_INTERFACES_DIR dbus-1 interfaces_dir "" "share/dbus-1/interfaces"
               "/usr/share/dbus-1/interfaces" "Where D-Bus interface XML is installed")
_ov_system_dir(ORVEL_POLKIT_ACTIONS_DIR polkit-gobject-1 policydir "" "share/polkit-1/actions"
               "/usr/share/polkit-1/actions"
               "Where polkit action files are installed")

# <out>: <dir> as an absolute path under the configured prefix.
function(ov_install_path out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
