# Runs dialup-host and checks its exit status and combined output.
#   -DHOST=<program> -DEXPECTED_EXIT=<n> -DOUTPUT_REGEX=<regex> -DARGS=<a|b|...>
#   [-DEXPECT_FILE=<path>]  a file the run must have created (removed first)
string(REPLACE "|" ";" arguments "${ARGS}")
if(EXPECT_FILE)
  file(REMOVE "${EXPECT_FILE}")
endif()
execute_process(COMMAND ${HOST} ${arguments}
  RESULT_VARIABLE exit_status
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err
  TIMEOUT 60)
set(all "${out}${err}")
string(REPLACE "\n" " " flat "${all}")
if(NOT "${exit_status}" STREQUAL "${EXPECTED_EXIT}")
  message(FATAL_ERROR "dialup-host exited with '${exit_status}', expected ${EXPECTED_EXIT}; output:\n${all}")
endif()
if(NOT flat MATCHES "${OUTPUT_REGEX}")
  message(FATAL_ERROR "dialup-host output does not match '${OUTPUT_REGEX}':\n${all}")
endif()
if(EXPECT_FILE AND NOT EXISTS "${EXPECT_FILE}")
  message(FATAL_ERROR "dialup-host did not create ${EXPECT_FILE}")
endif()
message(STATUS "dialup-host exited ${exit_status} as expected:\n${all}")
