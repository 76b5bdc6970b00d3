# The daemon's static libusb and libuvc: Debian's archives with some of their
# functions replaced by ours (src/app/process/device/libusb and libuvc say
# which and why).

set(_ov_patch_static_archive_script "${CMAKE_CURRENT_LIST_DIR}/patch_static_archive.cmake")

# ov_patch_static_archive(<target> INPUT <archive> OUTPUT <archive>
#                         [RENAMES <entries>] [WEAKENS <entries>]
#                         [MERGES <entries>] [OBJECTS <objects>]
#                         [DEPENDS <files>...] COMMENT <text>)
# Writes OUTPUT from INPUT at build time (patch_static_archive.cmake describes
# the entries, each list joined by '|') and adds <target>, a custom target that
# builds it.
function(ov_patch_static_archive target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "INPUT;OUTPUT;RENAMES;WEAKENS;MERGES;OBJECTS;COMMENT" "DEPENDS")
  set(command ${CMAKE_COMMAND} -DINPUT=${arg_INPUT} -DOUTPUT=${arg_OUTPUT}
    -DAR=${CMAKE_AR} -DOBJCOPY=${CMAKE_OBJCOPY} -DOBJDUMP=${CMAKE_OBJDUMP})
  if(arg_MERGES)
    list(APPEND command -DLD=${CMAKE_LINKER})
  endif()
  foreach(list RENAMES WEAKENS MERGES OBJECTS)
    if(arg_${list})
      list(APPEND command "-D${list}=${arg_${list}}")
    endif()
  endforeach()
  add_custom_command(
    OUTPUT ${arg_OUTPUT}
    COMMAND ${command} -P ${_ov_patch_static_archive_script}
    DEPENDS ${arg_INPUT} ${_ov_patch_static_archive_script} ${arg_DEPENDS}
    COMMENT "${arg_COMMENT}"
    VERBATIM)
  add_custom_target(${target} DEPENDS ${arg_OUTPUT})
endfunction()

# ov_link_instead(<imported target> <replacement>)
# Every target of the tree that links <imported target> (the streaming layer,
# the service, tools, tests) gets <replacement> instead: one build of the
# library in every process, always ours.
function(ov_link_instead imported replacement)
  set_property(TARGET ${imported} PROPERTY INTERFACE_LINK_LIBRARIES ${replacement})
endfunction()
