# What `cmake --install` puts where (GNUInstallDirs):
#   <bindir>/dialup-host
#   <libdir>/dialup-plugin/                 the plug-in module, the runtime and trace libraries, the
#                                           AT port manager, and the simulated OS dial-up and OS
#                                           adaptation libraries, which the plug-in binds to by default
#   <libdir>/dialup-plugin/modemmanager/    the same two libraries over the ModemManager daemon,
#                                           which a host loads first to put the plug-in on them
#   (Windows: everything in <bindir>, the pair over the remote-access API in <bindir>/ras)
#   <includedir>/dialup-plugin/             the records and interfaces (C++ and the C binding)
#   <libdir>/cmake/DialUpPlugin/            the package configuration for find_package
#   <datadir>/dialup-plugin/examples/       the settings file, the scenarios and the embedding examples
# Everything finds its libraries relative to itself ($ORIGIN), never through a build-tree path.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(DIALUP_INSTALL_LIBDIR "${CMAKE_INSTALL_LIBDIR}/dialup-plugin")
set(DIALUP_INSTALL_MM_LIBDIR "${DIALUP_INSTALL_LIBDIR}/modemmanager")
set(DIALUP_INSTALL_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}/dialup-plugin")
set(DIALUP_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/DialUpPlugin")
set(DIALUP_INSTALL_EXAMPLESDIR "${CMAKE_INSTALL_DATADIR}/dialup-plugin/examples")

if(WIN32)
  # A Windows host finds DLLs beside the executable: everything goes to one directory.
  set(DIALUP_INSTALL_LIBDIR "${CMAKE_INSTALL_BINDIR}")
endif()

set(dialup_installed_libraries CommonRuntime TraceSrv OSDialUp OSAdapt SelvatMgr SelvatMgrControl DialUpPlugin)
foreach(target IN LISTS dialup_installed_libraries)
  if(TARGET ${target})
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
    install(TARGETS ${target}
      LIBRARY DESTINATION ${DIALUP_INSTALL_LIBDIR} COMPONENT runtime
      RUNTIME DESTINATION ${DIALUP_INSTALL_LIBDIR} COMPONENT runtime
      ARCHIVE DESTINATION ${DIALUP_INSTALL_LIBDIR} COMPONENT development)
  endif()
endforeach()
foreach(target IN ITEMS OSDialUpModemManager OSAdaptModemManager)
  if(TARGET ${target})
    # The runtime and trace libraries they use sit one directory up.
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN:$ORIGIN/..")
    install(TARGETS ${target} LIBRARY DESTINATION ${DIALUP_INSTALL_MM_LIBDIR} COMPONENT runtime)
  endif()
endforeach()
foreach(target IN ITEMS OSDialUpRas OSAdaptSetupApi)
  if(TARGET ${target})
    # The Windows pair over the remote-access API and SetupAPI, in a directory of its own beside
    # the simulator's; the runtime and trace DLLs they import are found in the program's directory.
    install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}/ras COMPONENT runtime)
  endif()
endforeach()
if(TARGET dialup-host)
  file(RELATIVE_PATH dialup_bin_to_lib "/${CMAKE_INSTALL_BINDIR}" "/${DIALUP_INSTALL_LIBDIR}")
  set_target_properties(dialup-host PROPERTIES INSTALL_RPATH "$ORIGIN/${dialup_bin_to_lib}")
  install(TARGETS dialup-host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
endif()

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ DESTINATION ${DIALUP_INSTALL_INCLUDEDIR} COMPONENT development
  FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_SOURCE_DIR}/examples/dialup.ini DESTINATION ${DIALUP_INSTALL_EXAMPLESDIR} COMPONENT runtime)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${DIALUP_INSTALL_EXAMPLESDIR} COMPONENT runtime
  FILES_MATCHING PATTERN "*.scenario")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/embed-c ${PROJECT_SOURCE_DIR}/examples/embed-cpp
  DESTINATION ${DIALUP_INSTALL_EXAMPLESDIR} COMPONENT development)

# The package: find_package(DialUpPlugin CONFIG REQUIRED) gives DialUpPlugin::Headers (the include
# directory) and DialUpPlugin::Module (the module to load, as its IMPORTED_LOCATION).
if(WIN32)
  set(DIALUP_MODULE_FILE "DialUpPlugin.dll")
else()
  set(DIALUP_MODULE_FILE "libDialUpPlugin.so")
endif()
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/DialUpPluginConfig.cmake.in
  ${CMAKE_BINARY_DIR}/package/DialUpPluginConfig.cmake
  INSTALL_DESTINATION ${DIALUP_INSTALL_CMAKEDIR}
  PATH_VARS DIALUP_INSTALL_INCLUDEDIR DIALUP_INSTALL_LIBDIR DIALUP_INSTALL_MM_LIBDIR)
# The tables and records never change within a major version: a host built against 1.x loads
# any 1.y, and nothing of another major version.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/DialUpPluginConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/DialUpPluginConfig.cmake
  ${CMAKE_BINARY_DIR}/package/DialUpPluginConfigVersion.cmake
  DESTINATION ${DIALUP_INSTALL_CMAKEDIR} COMPONENT development)

# The manual page of dialup-host, made from its own --help text, so the two cannot drift apart.
# The version is the product's: --version's second line names the plug-in's path on the machine
# that built it, which has no place in an installed page.
if(TARGET dialup-host AND NOT CMAKE_CROSSCOMPILING)
  find_program(DIALUP_HELP2MAN help2man)
  if(NOT DIALUP_HELP2MAN)
    message(FATAL_ERROR "help2man not found: install the Debian package help2man (it makes the manual page of dialup-host)")
  endif()
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/man/dialup-host.1
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${DIALUP_HELP2MAN} --no-info --no-discard-stderr "--version-string=${PROJECT_VERSION}"
            "--name=dial a mobile-broadband connection through the dial-up plug-in"
            --output=${CMAKE_BINARY_DIR}/man/dialup-host.1 $<TARGET_FILE:dialup-host>
    DEPENDS dialup-host
    COMMENT "Manual page of dialup-host from its help text")
  add_custom_target(dialup-host-manual ALL DEPENDS ${CMAKE_BINARY_DIR}/man/dialup-host.1)
  install(FILES ${CMAKE_BINARY_DIR}/man/dialup-host.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
endif()
