if(SANITIZE STREQUAL "address")
  # Undefined behaviour is checked in the same run: a call on an object that is no longer of its
  # type shows only there, and the tests run once, not twice.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(SANITIZE STREQUAL "undefined")
  add_compile_options(-fsanitize=undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=undefined)
elseif(NOT SANITIZE STREQUAL "")
  message(FATAL_ERROR "SANITIZE must be address, thread, undefined or empty (got '${SANITIZE}')")
endif()

# How many times slower than a plain build the tests run in this build; their bounds on waits
# grow by it (tests/support/Slowdown.h).
if(SANITIZE STREQUAL "thread")
  set(KS_TEST_SLOWDOWN 10)
elseif(SANITIZE STREQUAL "address")
  set(KS_TEST_SLOWDOWN 3)
else()
  set(KS_TEST_SLOWDOWN 1)
endif()

# The reports each sanitizer leaves out (SanitizerSuppressions.cpp). Test programs always carry
# them; ks_sanitizer_suppressions(target) gives them to another program in sanitizer builds.
add_library(ks_sanitizer_suppressions OBJECT ${CMAKE_CURRENT_LIST_DIR}/SanitizerSuppressions.cpp)
function(ks_sanitizer_suppressions target)
  if(NOT SANITIZE STREQUAL "")
    target_link_libraries(${target} PRIVATE ks_sanitizer_suppressions)
  endif()
endfunction()

# Fuzzing instruments every library for coverage and checks memory with AddressSanitizer.
if(FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "FUZZ=ON needs clang (CC=clang CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address)
endif()
