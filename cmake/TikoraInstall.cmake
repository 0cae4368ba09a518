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

# Debian's policy, which lintian holds the package to: manual pages and changelogs are installed
# compressed with gzip -9n (the best compression, and no name or time in the header, so that the
# same page always gives the same bytes), and the licence travels with the program as
# share/doc/tikora/copyright, in Debian's machine-readable format. `cmake --install` puts in place
# exactly what the package holds: the MIT licence asks for its notice in every copy.
find_program(TIKORA_GZIP gzip REQUIRED)
function(tikora_gzip source)
  execute_process(COMMAND ${TIKORA_GZIP} -9n -c ${source} OUTPUT_FILE ${source}.gz
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${source}")
  endif()
endfunction()
tikora_gzip(${TIKORA_MANUAL_PAGE})

# The copyright file is made from LICENSE and nothing else: its copyright line, then its text,
# folded the way the format wants (each line indented by one blank, an empty line as " .").
set(licence_file ${PROJECT_SOURCE_DIR}/LICENSE)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${licence_file})
file(READ ${licence_file} licence)
if(NOT licence MATCHES "\nCopyright \\([cC]\\) ([^\n]+)\n")
  message(FATAL_ERROR "no \"Copyright (c) ...\" line in ${licence_file}")
endif()
set(TIKORA_COPYRIGHT "${CMAKE_MATCH_1}")
string(FIND "${licence}" "${CMAKE_MATCH_0}" copyright_at)
string(LENGTH "${CMAKE_MATCH_0}" copyright_length)
math(EXPR text_at "${copyright_at} + ${copyright_length}")
string(SUBSTRING "${licence}" ${text_at} -1 licence_text)
string(STRIP "${licence_text}" licence_text)
string(REGEX REPLACE "\n[ \t]*\n" "\n.\n" licence_text "${licence_text}")
string(REGEX REPLACE "\n[ \t]*\n" "\n.\n" licence_text "${licence_text}")  # runs of empty lines
string(REPLACE "\n" "\n " licence_text " ${licence_text}")
set(TIKORA_LICENCE_TEXT "${licence_text}")

# The project has no mailing address of its own; example.org is reserved for examples (RFC 2606),
# so the field is plainly a placeholder. A packager passes their own.
set(TIKORA_PACKAGE_CONTACT "Tikora developers <tikora@example.org>" CACHE STRING
    "Maintainer of the Debian package, as \"name <address>\"")
# The changelog's date, like the manual page's, is the source's (TikoraSourceDate.cmake).
string(TIMESTAMP TIKORA_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(TIKORA_PACKAGE_DOCS ${PROJECT_BINARY_DIR}/debian)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian-copyright.in ${TIKORA_PACKAGE_DOCS}/copyright
               @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian-changelog.in ${TIKORA_PACKAGE_DOCS}/changelog
               @ONLY)
tikora_gzip(${TIKORA_PACKAGE_DOCS}/changelog)

install(TARGETS tikora RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${TIKORA_MANUAL_PAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# Named after the package, not the project: share/doc/Tikora is not where Debian looks.
install(FILES ${TIKORA_PACKAGE_DOCS}/copyright ${TIKORA_PACKAGE_DOCS}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/tikora)

set(CPACK_PACKAGE_NAME tikora)
set(CPACK_PACKAGE_VENDOR "Tikora developers")
set(CPACK_PACKAGE_CONTACT "${TIKORA_PACKAGE_CONTACT}")
# The package holds the Linux host build, not the AROS command: the summary says so.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "SNTP time client, the Linux host build of an AROS command")
# One line of the extended description per line here, each within Debian's 80 columns.
set(CPACK_PACKAGE_DESCRIPTION
    "Tikora asks one NTP server for the time with a single SNTP request, prints it
as local date and time, and with -s sets the software clock from it. It is made
for AROS on boards that have no real-time clock.

This is the Linux host build, in which a platform layer of the project's own
stands in for the AROS services: -s sets an emulated clock kept in the file
named by TIKORA_CLOCK_FILE, never this machine's clock.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_STRIP_FILES ON)
# dpkg-shlibdeps (dpkg-dev) works out the library dependencies of a native build.
if(NOT CMAKE_CROSSCOMPILING)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  # Otherwise cpack would label the target's program with this machine's architecture.
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
endif()
# cpack stamps every entry of the package (the ar members, both tar files) with
# SOURCE_DATE_EPOCH when its environment has it, and with the clock otherwise: the package's
# own configuration gives it the source's date unless the packager's environment sets one.
set(TIKORA_CPACK_DATE_FILE ${PROJECT_BINARY_DIR}/CPackSourceDate.cmake)
file(WRITE ${TIKORA_CPACK_DATE_FILE}
     "if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})\n"
     "  set(ENV{SOURCE_DATE_EPOCH} ${TIKORA_SOURCE_DATE_EPOCH})\n"
     "endif()\n")
set(CPACK_PROJECT_CONFIG_FILE ${TIKORA_CPACK_DATE_FILE})
include(CPack)
