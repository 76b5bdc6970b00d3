# ov_manual_page(NAME SECTION VOLUME SOURCE COMPONENT): the manual page
# NAME(SECTION) made by txt2man from the flat text SOURCE (section headings in
# upper case from the first column, paragraphs indented), built with `all`
# and installed to the manual's section directory under the install prefix.
# Included by each directory that makes a page (GNUInstallDirs is per directory).
include(GNUInstallDirs)
find_program(OV_TXT2MAN txt2man REQUIRED)
function(ov_manual_page name section volume source component)
  # The page's date: the build's, or SOURCE_DATE_EPOCH's for a reproducible one.
  string(TIMESTAMP OV_MANUAL_DATE "%Y-%m-%d" UTC)
  set(page ${CMAKE_CURRENT_BINARY_DIR}/${name}.${section})
  add_custom_command(OUTPUT ${page}
    COMMAND sh -c "\"$1\" -t \"$2\" -s \"$3\" -r \"$4\" -v \"$5\" -d \"$6\" \"$7\" > \"$8\"" sh
      ${OV_TXT2MAN} ${name} ${section} "orvel-device-helper ${PROJECT_VERSION}" ${volume} ${OV_MANUAL_DATE}
      ${source} ${page}
    DEPENDS ${source}
    COMMENT "${name}(${section})"
    VERBATIM)
  add_custom_target(${name}-manual-page ALL DEPENDS ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endfunction()
