# Fails when a catch-all is written without DIALUP_CATCH_ALL: a bare one would swallow the
# unwind with which a killed thread ends, and the process would abort.
file(GLOB_RECURSE sources
     "${SOURCE_DIR}/src/*.cpp" "${SOURCE_DIR}/src/*.h"
     "${SOURCE_DIR}/platform/*.cpp" "${SOURCE_DIR}/platform/*.h"
     "${SOURCE_DIR}/host/*.cpp" "${SOURCE_DIR}/host/*.h")
set(offenders "")
foreach(source IN LISTS sources)
  if(source MATCHES "ThreadCancel\\.h$")
    continue()
  endif()
  file(STRINGS "${source}" lines REGEX "catch[ \t]*\\([ \t]*\\.\\.\\.[ \t]*\\)")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(NOT line MATCHES "^//")
      list(APPEND offenders "${source}: ${line}")
    endif()
  endforeach()
endforeach()
if(offenders)
  list(JOIN offenders "\n" text)
  message(FATAL_ERROR "catch-all without DIALUP_CATCH_ALL:\n${text}")
endif()
