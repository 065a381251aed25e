# Warnings are errors everywhere; every target of ours calls dialup_warnings(). -Wdate-time keeps
# __DATE__ and __TIME__ out: a build that embeds them differs from the same build a second later.
function(dialup_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wdate-time -Werror)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${target} PRIVATE -Wthread-safety)
  endif()
endfunction()

# A module whose file name must not carry the "lib" prefix on Windows (DLLs are found by name).
function(dialup_module_name target)
  if(WIN32)
    set_target_properties(${target} PROPERTIES PREFIX "")
  endif()
endfunction()
