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
    # Import libraries stay out: a host loads the plug-in by path and links none of them.
    install(TARGETS ${target}
      LIBRARY DESTINATION ${DIALUP_INSTALL_LIBDIR} COMPONENT runtime
      RUNTIME DESTINATION ${DIALUP_INSTALL_LIBDIR} COMPONENT runtime
      ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development EXCLUDE_FROM_ALL)
  endif()
endforeach()
foreach(target IN ITEMS OSDialUpModemManager OSAdaptModemManager)
  if(TARGET ${target})
    # The runtime and trace libraries they use sit one directory up.
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN:$ORIGIN/..")
    install(TARGETS ${target} LIBRARY DESTINATION ${DIALUP_INSTALL_MM_LIBDIR} COMPONENT runtime)
  endif()
endforeach()
if(TARGET OSDialUpModemManager)
  # pppd's ip-up hook, which the library looks for beside itself.
  install(PROGRAMS ${PROJECT_SOURCE_DIR}/platform/os_dialup_modemmanager/dialup-ppp-ip-up
    DESTINATION ${DIALUP_INSTALL_MM_LIBDIR} COMPONENT runtime)
  # The DHCP client's script, found the same way.
  install(PROGRAMS ${PROJECT_SOURCE_DIR}/platform/os_dialup_modemmanager/dialup-dhcp-hook
    DESTINATION ${DIALUP_INSTALL_MM_LIBDIR} COMPONENT runtime)
endif()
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
  if(NOT WIN32)
    # The systemd unit of `dialup-host serve`, where Debian looks for units (/usr/lib/systemd/system
    # under the package's /usr). It names the program by the prefix the build was configured with.
    set(DIALUP_HOST_UNIT_BINDIR ${CMAKE_INSTALL_FULL_BINDIR})
    configure_file(${PROJECT_SOURCE_DIR}/host/service/dialup-host.service.in
                   ${CMAKE_BINARY_DIR}/systemd/dialup-host.service @ONLY)
    install(FILES ${CMAKE_BINARY_DIR}/systemd/dialup-host.service DESTINATION lib/systemd/system COMPONENT runtime)
  endif()
endif()

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ DESTINATION ${DIALUP_INSTALL_INCLUDEDIR} COMPONENT development
  FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_SOURCE_DIR}/examples/dialup.ini DESTINATION ${DIALUP_INSTALL_EXAMPLESDIR} COMPONENT runtime)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${DIALUP_INSTALL_EXAMPLESDIR} COMPONENT runtime
  FILES_MATCHING PATTERN "*.scenario" PATTERN "embed-*" EXCLUDE)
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
# that built it, which has no place in an installed page. The page's date is the changelog's
# (SOURCE_DATE_EPOCH), and gzip -n stores no name or time: the same source gives the same page.
find_program(DIALUP_GZIP gzip)
find_program(DIALUP_DPKG_PARSECHANGELOG dpkg-parsechangelog)
set(DIALUP_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
if(DIALUP_SOURCE_DATE_EPOCH STREQUAL "" AND DIALUP_DPKG_PARSECHANGELOG)
  execute_process(COMMAND ${DIALUP_DPKG_PARSECHANGELOG} -l ${PROJECT_SOURCE_DIR}/cmake/debian/changelog -S Timestamp
    OUTPUT_VARIABLE DIALUP_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(TARGET dialup-host AND NOT CMAKE_CROSSCOMPILING)
  find_program(DIALUP_HELP2MAN help2man)
  if(NOT DIALUP_HELP2MAN)
    message(FATAL_ERROR "help2man not found: install the Debian package help2man (it makes the manual page of dialup-host)")
  endif()
  if(NOT DIALUP_GZIP)
    message(FATAL_ERROR "gzip not found: install the Debian package gzip (it compresses the manual page)")
  endif()
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/man/dialup-host.1 ${CMAKE_BINARY_DIR}/man/dialup-host.1.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${CMAKE_COMMAND} -E env "SOURCE_DATE_EPOCH=${DIALUP_SOURCE_DATE_EPOCH}"
            ${DIALUP_HELP2MAN} --no-info --no-discard-stderr "--version-string=${PROJECT_VERSION}"
            "--name=dial a mobile-broadband connection through the dial-up plug-in"
            --output=${CMAKE_BINARY_DIR}/man/dialup-host.1 $<TARGET_FILE:dialup-host>
    COMMAND ${DIALUP_GZIP} -9nf -k ${CMAKE_BINARY_DIR}/man/dialup-host.1
    DEPENDS dialup-host
    COMMENT "Manual page of dialup-host from its help text")
  add_custom_target(dialup-host-manual ALL DEPENDS ${CMAKE_BINARY_DIR}/man/dialup-host.1.gz)
  install(FILES ${CMAKE_BINARY_DIR}/man/dialup-host.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
endif()

# Each package's licence and README; on Linux also the Debian copyright file and the changelog,
# compressed as the distribution ships them. The Windows zip carries LICENSE.txt and README.md at
# its top.
if(WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt COMPONENT runtime)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION . COMPONENT runtime)
else()
  file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE dialup_license_lines)
  set(DIALUP_LICENSE_BODY "")
  set(dialup_license_started OFF)
  foreach(line IN LISTS dialup_license_lines)
    if(line MATCHES "^Permission")
      set(dialup_license_started ON)
    endif()
    if(dialup_license_started)
      if(line STREQUAL "")
        string(APPEND DIALUP_LICENSE_BODY " .\n")
      else()
        string(APPEND DIALUP_LICENSE_BODY " ${line}\n")
      endif()
    endif()
  endforeach()
  string(REGEX REPLACE "\n$" "" DIALUP_LICENSE_BODY "${DIALUP_LICENSE_BODY}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/copyright.in ${CMAKE_BINARY_DIR}/package/copyright @ONLY)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/package/changelog.gz
    COMMAND ${DIALUP_GZIP} -9nc ${PROJECT_SOURCE_DIR}/cmake/debian/changelog > ${CMAKE_BINARY_DIR}/package/changelog.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/cmake/debian/changelog
    COMMENT "The package's changelog, compressed")
  add_custom_target(dialup-changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/package/changelog.gz)
  foreach(pair "runtime;dialup-plugin" "development;dialup-plugin-dev")
    list(GET pair 0 component)
    list(GET pair 1 package)
    install(FILES ${CMAKE_BINARY_DIR}/package/copyright ${CMAKE_BINARY_DIR}/package/changelog.gz
      DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
  endforeach()
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/dialup-plugin COMPONENT runtime)
  # The lintian tags each package overrides, each with its reason in the file.
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/dialup-plugin.lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME dialup-plugin COMPONENT runtime)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/dialup-plugin-dev.lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME dialup-plugin-dev COMPONENT development)
endif()
