# OV_SANITIZE selects an instrumented build of everything in the tree:
#   ""        plain build
#   "address" AddressSanitizer + UndefinedBehaviorSanitizer (+ LeakSanitizer)
#   "thread"  ThreadSanitizer
set(OV_SANITIZE "" CACHE STRING "Sanitizer build: empty, address or thread")
set_property(CACHE OV_SANITIZE PROPERTY STRINGS "" address thread)

if(OV_SANITIZE STREQUAL "address")
  set(_ov_san_flags -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
elseif(OV_SANITIZE STREQUAL "thread")
  set(_ov_san_flags -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT OV_SANITIZE STREQUAL "")
  message(FATAL_ERROR "OV_SANITIZE must be empty, address or thread (got '${OV_SANITIZE}')")
endif()

if(_ov_san_flags)
  add_compile_options(${_ov_san_flags})
  add_link_options(${_ov_san_flags})
  add_compile_definitions(OV_SANITIZER_BUILD=1)
endif()
