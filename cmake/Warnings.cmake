# Warnings for our own targets; third-party headers come in as system includes.
function(ks_set_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
endfunction()

# A static library of the console, with the project root as its include root so that
# headers are included as "common/Core/WorkLoop.h".
function(ks_add_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  ks_set_warnings(${name})
endfunction()
