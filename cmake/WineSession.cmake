# Starts or ends the Wine session the Windows tests run in:
#   cmake -DWINE=<loader> -DWINESERVER=<server> -DLOG=<file> -DACTION=start|stop -P WineSession.cmake
# with WINEPREFIX and WINEDEBUG in the environment.
#
# start: a persistent wine server, then the prefix brought up to date (created on the first
# run, which is slow). Without it the first test would start the server and Wine's system
# processes itself; they inherit that test's output pipes and outlive it, and CTest waits for
# the pipes to close until the test times out. Started here with their output in a file, they
# serve every test that follows.
# stop: ends the server and the system processes with it.
if(NOT ACTION STREQUAL "start" AND NOT ACTION STREQUAL "stop")
  message(FATAL_ERROR "ACTION must be start or stop")
endif()

if(ACTION STREQUAL "stop")
  if(WINESERVER)
    execute_process(COMMAND "${WINESERVER}" -k OUTPUT_QUIET ERROR_QUIET TIMEOUT 60)
  endif()
  return()
endif()

if(NOT EXISTS "${WINE}")
  message(FATAL_ERROR "Wine is not installed (${WINE}): ./scripts/setup-deps --with-wine")
endif()
file(WRITE "${LOG}" "")
if(WINESERVER)
  # Already running for this prefix is fine too: its answer is not an error here.
  execute_process(COMMAND "${WINESERVER}" -p OUTPUT_FILE "${LOG}.server" ERROR_FILE "${LOG}.server" TIMEOUT 60)
endif()
execute_process(COMMAND "${WINE}" wineboot -i
                OUTPUT_FILE "${LOG}" ERROR_FILE "${LOG}"
                RESULT_VARIABLE result
                TIMEOUT 540)
if(NOT result EQUAL 0)
  file(READ "${LOG}" text)
  message(FATAL_ERROR "wineboot failed (${result}):\n${text}")
endif()
