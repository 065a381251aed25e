# The Windows install, as the zip lays it out, run under Wine from an empty directory: the
# program must find the plug-in and its DLLs beside itself and its settings file where the
# install put it, not in the build or source tree.
#   cmake -DBUILD_DIR=<build> -DWINE=<loader> -DWORK=<scratch directory> -P InstalledWindowsHost.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/empty")
set(prefix "${WORK}/dialup-plugin")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}"
  RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE err TIMEOUT 120)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${result}): ${err}")
endif()
foreach(file IN ITEMS bin/dialup-host.exe bin/DialUpPlugin.dll bin/OSDialUp.dll bin/OSAdapt.dll
                      share/dialup-plugin/examples/dialup.ini share/dialup-plugin/examples/dial-and-hang-up.scenario)
  if(NOT EXISTS "${prefix}/${file}")
    message(FATAL_ERROR "the install lacks ${file}")
  endif()
endforeach()

# run(<name> <expected exit> <regex> <arguments...>)
function(run name expected regex)
  execute_process(COMMAND "${WINE}" "${prefix}/bin/dialup-host.exe" ${ARGN}
    WORKING_DIRECTORY "${WORK}/empty"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
  if(NOT "${status}" STREQUAL "${expected}")
    message(FATAL_ERROR "${name}: exit '${status}', expected ${expected}:\n${out}${err}")
  endif()
  if(NOT "${out}${err}" MATCHES "${regex}")
    message(FATAL_ERROR "${name}: the output does not match '${regex}':\n${out}${err}")
  endif()
  message(STATUS "${name}: as expected")
endfunction()

run("demo" 0
  "settings: [^\n]*/dialup-plugin/bin/\\.\\./share/dialup-plugin/examples/dialup\\.ini.*from [^\n]*/dialup-plugin/bin/DialUpPlugin\\.dll.*teardown: the plug-in is destroyed"
  --virtual-time)
run("installed scenario" 0 "teardown: the plug-in is destroyed"
  --virtual-time run "${prefix}/share/dialup-plugin/examples/dial-and-hang-up.scenario")
run("error text" 0 "691  The remote network refused the user name or password\\." error-text 691)
file(REMOVE_RECURSE "${WORK}")
