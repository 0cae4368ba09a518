# Install rules, the manual page and the Debian package (cpack -G DEB).
include(GNUInstallDirs)

# The manual page names the default server; it is read from the one place the program keeps it.
file(STRINGS ${PROJECT_SOURCE_DIR}/src/tikora_types.h default_server_line
     REGEX "DEFAULT_SERVER = \"[^\"]+\"")
string(REGEX REPLACE ".*DEFAULT_SERVER = \"([^\"]+)\".*" "\\1" TIKORA_DEFAULT_SERVER
       "${default_server_line}")
if(NOT TIKORA_DEFAULT_SERVER)
  message(FATAL_ERROR "DEFAULT_SERVER not found in src/tikora_types.h")
endif()
string(TIMESTAMP TIKORA_MANUAL_DATE "%Y-%m-%d" UTC)
set(TIKORA_MANUAL_PAGE ${PROJECT_BINARY_DIR}/doc/tikora.1)
configure_file(${PROJECT_SOURCE_DIR}/doc/tikora.1.in ${TIKORA_MANUAL_PAGE} @ONLY)

install(TARGETS tikora RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${TIKORA_MANUAL_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_PACKAGE_NAME tikora)
set(CPACK_PACKAGE_VENDOR "Tikora developers")
set(CPACK_PACKAGE_CONTACT "Tikora developers <tikora@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "Asks one NTP server for the time with a single SNTP request, prints it as local date and\
 time, and with -s sets the software clock from it. This is the development host's build, on\
 which -s sets an emulated clock kept in the file named by TIKORA_CLOCK_FILE.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_STRIP_FILES ON)
# dpkg-shlibdeps (dpkg-dev) works out the library dependencies of a native build.
if(NOT CMAKE_CROSSCOMPILING)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
