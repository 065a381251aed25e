# Checks what a Linux module exports, as a host's dlsym sees it:
#   cmake -DNM=<nm> -DMODULE=<so> -DEXPECTED=<name,name> -P CheckElfModule.cmake
# Its dynamic symbol table must define exactly the names given: no C++ helper, no library
# template instance, no global of ours beside them.
execute_process(COMMAND "${NM}" -D --defined-only --format=posix "${MODULE}"
  OUTPUT_VARIABLE dump RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NM} -D ${MODULE} failed (${result})")
endif()
# One symbol a line: "name type value size".
string(REGEX MATCHALL "[^\n]+" lines "${dump}")
set(names "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE " .*" "" name "${line}")
  list(APPEND names "${name}")
endforeach()
list(SORT names)
string(REPLACE "," ";" expected "${EXPECTED}")
list(SORT expected)
list(LENGTH names count)
message(STATUS "the ${count} exports of ${MODULE}: ${names}")
if(NOT names STREQUAL expected)
  message(FATAL_ERROR "exports are \"${names}\", expected exactly \"${expected}\"")
endif()
