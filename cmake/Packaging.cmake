# The Debian package (cpack -G DEB in a Linux build) and the zip of the Windows build (cpack -G ZIP
# in the mingw build). Both carry what `cmake --install` lays out; the Debian package installs
# under /usr and works on a fresh Debian machine once apt has brought its dependencies.
set(CPACK_PACKAGE_NAME "dialup-plugin")
set(CPACK_PACKAGE_VENDOR "DialUp plug-in maintainers")
set(CPACK_PACKAGE_CONTACT "maintainers@users.noreply.example")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "dial-up connection plug-in for mobile-broadband modems, with its host program")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES OFF)
if(WIN32)
  set(CPACK_GENERATOR "ZIP")
  set(CPACK_PACKAGE_FILE_NAME "dialup-plugin-${PROJECT_VERSION}-windows-x64")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_GENERATOR "DEB")
  set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION "net")
  # The libraries it links are found by dpkg-shlibdeps; the daemon it talks to is a recommendation,
  # since the simulated modem needs none.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "modemmanager")
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "A library that a connection-manager host loads to dial a mobile-broadband profile through a modem,\n report every step to the host's event handlers, hang up or cancel, and follow the modem's\n device and power events; with dialup-host, which loads it and dials a simulated modem or the\n modems of the ModemManager daemon.")
endif()
include(CPack)
