# The Debian packages (cpack -G DEB in a Linux build, made by scripts/test-package from the release
# preset) and the zip of the Windows build (cpack -G ZIP in the mingw build). Both carry what
# `cmake --install` lays out, split on Linux as a distribution splits it:
#   dialup-plugin         the runtime: the plug-in, its platform libraries, dialup-host, its manual
#                         page and the settings file and scenarios it runs
#   dialup-plugin-dev     what a host developer builds against: the headers, the CMake package
#                         configuration and the embedding examples
#   dialup-plugin-dbgsym  the debug symbols split off the runtime's binaries (a .ddeb), found by
#                         their build IDs under /usr/lib/debug
set(CPACK_PACKAGE_NAME "dialup-plugin")
set(CPACK_PACKAGE_VENDOR "DialUp plug-in maintainers")
set(CPACK_PACKAGE_CONTACT "DialUp plug-in maintainers <maintainers@users.noreply.example>")
# No package-wide summary: each package's description opens with its own summary line.
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
if(WIN32)
  set(CPACK_GENERATOR "ZIP")
  set(CPACK_PACKAGE_FILE_NAME "dialup-plugin-${PROJECT_VERSION}-windows-x64")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_STRIP_FILES OFF)
else()
  set(CPACK_GENERATOR "DEB")
  set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL runtime development)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION "net")
  set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
  # objcopy keeps the debug information apart, then strips what is installed.
  set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
  set(CPACK_DEBIAN_RUNTIME_DEBUGINFO_PACKAGE ON)
  set(CPACK_DEBIAN_DEVELOPMENT_DEBUGINFO_PACKAGE OFF)

  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME "dialup-plugin")
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION "net")
  # The libraries it links are found by dpkg-shlibdeps; the daemon it talks to is a recommendation,
  # since the simulated modem needs none.
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS "modemmanager, ppp, udhcpc")
  set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
"dial-up connection plug-in for mobile-broadband modems
A library that a connection-manager host loads to dial a mobile-broadband
profile through a modem, report every step to the host's event handlers,
hang up or cancel, and follow the modem's device and power events.
.
This package holds the plug-in, the libraries it runs on (a simulated modem,
and a backend over the ModemManager daemon) and dialup-host, a program that
loads the plug-in and drives it.")

  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME "dialup-plugin-dev")
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION "libdevel")
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "dialup-plugin (= ${PROJECT_VERSION})")
  set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
"dial-up connection plug-in for mobile-broadband modems (development files)
The C and C++ headers a host compiles against (the plug-in's tables and
records, its message codes, states and error numbers, the version and the
host's settings source), the CMake package configuration for
find_package(DialUpPlugin) and two minimal hosts, in C and in C++, that
embed the installed plug-in.")
endif()
include(CPack)
