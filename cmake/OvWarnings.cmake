# Warnings for the project's own targets: ov_target_warnings(<target>)
function(ov_target_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
endfunction()
