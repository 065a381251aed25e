# The Windows test build: GoogleTest and GoogleMock compiled for the target from the sources
# the distribution installs, and every test run under Wine.
#
# Included by tests/CMakeLists.txt when the target is Windows. Defines GTest::gtest,
# GTest::gtest_main, GTest::gmock and GTest::gmock_main as find_package(GTest) does, sets Wine as
# the emulator that add_test puts in front of a test executable, and defines
# dialup_wine_test_properties(<test>), which every Windows test gets.

set(DIALUP_GOOGLETEST_SOURCE_DIR "/usr/src/googletest"
    CACHE PATH "GoogleTest source tree to build for the Windows tests (Debian package googletest)")
if(NOT EXISTS "${DIALUP_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt")
  message(FATAL_ERROR "No GoogleTest sources in ${DIALUP_GOOGLETEST_SOURCE_DIR}: install the googletest package "
                      "(./scripts/setup-deps) or set DIALUP_GOOGLETEST_SOURCE_DIR")
endif()

# Static libraries, nothing installed, no tests of GoogleTest itself. MinGW-w64 builds it on
# Windows threads (GoogleTest ignores winpthreads there), which is what a Windows host uses.
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_build_tests OFF CACHE BOOL "" FORCE)
set(gmock_build_tests OFF CACHE BOOL "" FORCE)
set(gtest_build_samples OFF CACHE BOOL "" FORCE)
add_subdirectory("${DIALUP_GOOGLETEST_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)

# Wine runs the test executables. Debian's wine64 package puts its loader and server outside
# the search path, so their own directory is searched too.
set(DIALUP_WINE_DIRECTORIES /usr/lib/wine /usr/lib/wine64 /opt/wine-stable/bin)
find_program(DIALUP_WINE NAMES wine64 wine PATHS ${DIALUP_WINE_DIRECTORIES}
             DOC "Wine loader that runs the Windows tests")
find_program(DIALUP_WINESERVER NAMES wineserver64 wineserver PATHS ${DIALUP_WINE_DIRECTORIES}
             DOC "Wine server of the Windows test session")
if(NOT DIALUP_WINE)
  message(WARNING "Wine was not found: the Windows tests build but cannot run (./scripts/setup-deps --with-wine)")
  set(DIALUP_WINE wine64)
endif()
if(NOT DIALUP_WINESERVER)
  set(DIALUP_WINESERVER "")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR "${DIALUP_WINE}")

# A prefix of the build's own, so that a run never depends on (or changes) the user's Wine
# set-up. Everything runs with the DLLs beside the executables, in <build>/bin, where Windows
# looks first.
set(DIALUP_WINE_PREFIX "${CMAKE_BINARY_DIR}/wine-prefix")
set(DIALUP_WINE_ENVIRONMENT "WINEPREFIX=${DIALUP_WINE_PREFIX}" "WINEDEBUG=-all" "WINEDLLOVERRIDES=mscoree,mshtml=")

# One Wine session for the whole run: started (and the prefix created, slow the first time)
# before every other Windows test under a timeout of its own, ended after the last one.
set(DIALUP_WINE_SESSION_COMMAND
  ${CMAKE_COMMAND} "-DWINE=${DIALUP_WINE}" "-DWINESERVER=${DIALUP_WINESERVER}"
  "-DLOG=${CMAKE_BINARY_DIR}/wine-session.log")
add_test(NAME dialup_wine_session_start
  COMMAND ${DIALUP_WINE_SESSION_COMMAND} -DACTION=start -P ${CMAKE_CURRENT_LIST_DIR}/WineSession.cmake)
set_tests_properties(dialup_wine_session_start PROPERTIES
  ENVIRONMENT "${DIALUP_WINE_ENVIRONMENT}"
  FIXTURES_SETUP dialup_wine
  TIMEOUT 600)
add_test(NAME dialup_wine_session_end
  COMMAND ${DIALUP_WINE_SESSION_COMMAND} -DACTION=stop -P ${CMAKE_CURRENT_LIST_DIR}/WineSession.cmake)
set_tests_properties(dialup_wine_session_end PROPERTIES
  ENVIRONMENT "${DIALUP_WINE_ENVIRONMENT}"
  FIXTURES_CLEANUP dialup_wine
  TIMEOUT 120)

# Every test that runs a Windows program calls this.
function(dialup_wine_test_properties test)
  set_tests_properties(${test} PROPERTIES
    ENVIRONMENT "${DIALUP_WINE_ENVIRONMENT}"
    FIXTURES_REQUIRED dialup_wine)
endfunction()
