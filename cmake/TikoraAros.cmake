# The AROS build: the program as AROS ships programs (stripped, named Tikora), the release
# archive, and the checks of what was built. Included instead of TikoraInstall.cmake when the
# toolchain is AROS's.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# AROS has no dynamic loader: a program is one relocatable ELF file that the system loads whole,
# so what a board pays is that file's size. Stripped as AROS strips its own programs.
set(TIKORA_AROS_PROGRAM ${PROJECT_BINARY_DIR}/Tikora)
add_custom_command(OUTPUT ${TIKORA_AROS_PROGRAM}
  COMMAND ${CMAKE_STRIP} --strip-unneeded -R.comment -o ${TIKORA_AROS_PROGRAM} $<TARGET_FILE:tikora>
  DEPENDS tikora
  COMMENT "Stripping the AROS program into Tikora")
add_custom_target(tikora_aros_program ALL DEPENDS ${TIKORA_AROS_PROGRAM})

# The yardstick for the program's size: the least client, built and stripped the same way.
add_executable(minimal_client bench/minimal_client.c)
set_target_properties(minimal_client PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON)
target_link_libraries(minimal_client PRIVATE tikora_options)
set(TIKORA_AROS_MINIMAL ${PROJECT_BINARY_DIR}/minimal_client.stripped)
add_custom_command(OUTPUT ${TIKORA_AROS_MINIMAL}
  COMMAND ${CMAKE_STRIP} --strip-unneeded -R.comment -o ${TIKORA_AROS_MINIMAL}
          $<TARGET_FILE:minimal_client>
  DEPENDS minimal_client)
add_custom_target(minimal_client_stripped ALL DEPENDS ${TIKORA_AROS_MINIMAL})

# The release archive, as AROS software is shipped and as Aminet takes it: name.lha with
# name.readme beside it, each name at most 30 characters. Inside, a Tikora drawer with its icon
# beside it, holding the program, the readme, the AmigaGuide manual with its icon, the history
# and the licence, AROSTCP's DHCP client's settings (dhclient.conf), and in its S drawer the two
# scripts of the S:User-Startup block, packed with lha. The guide's $VER date is the source's, as
# the program's.
string(TIMESTAMP TIKORA_RELEASE_DATE "%d.%m.%Y" UTC)
set(TIKORA_ARCHITECTURE ${CMAKE_SYSTEM_PROCESSOR}-aros)
set(TIKORA_RELEASE_NAME Tikora-${PROJECT_VERSION}-${CMAKE_SYSTEM_PROCESSOR})
foreach(name ${TIKORA_RELEASE_NAME}.lha ${TIKORA_RELEASE_NAME}.readme)
  string(LENGTH ${name} length)
  if(length GREATER 30)
    message(FATAL_ERROR "${name}: ${length} characters, Aminet takes at most 30")
  endif()
endforeach()
# Aminet's Architecture field takes names from a fixed list, which has x86_64-aros but nothing
# for 64-bit ARM: arm-aros is its nearest, so the Requires field and the text say AArch64.
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(TIKORA_AMINET_ARCHITECTURE arm-aros)
  # arm-aros shows the archive to 32-bit ARM users too: the Short and Requires lines say so.
  set(TIKORA_AMINET_SHORT "Sets the clock by SNTP (AArch64 only)")
  set(TIKORA_AMINET_REQUIRES "AROS on AArch64 (64-bit ARM, raspi-aarch64) only, AROSTCP")
  set(TIKORA_RELEASE_PLATFORM "AROS on AArch64 (64-bit ARM)")
  set(TIKORA_RELEASE_PLATFORM_TEXT [=[
This archive holds the build for AROS on AArch64 (64-bit ARM), as on the
Raspberry Pi 3B and 3B+. Aminet's Architecture list has no entry for
64-bit ARM AROS, so the field above says arm-aros: the program runs on
AArch64 AROS only, not on 32-bit ARM AROS. It is made with AROS's own
toolchain (gcc 12.2.0, binutils 2.40) from the AROS sources.]=])
else()
  set(TIKORA_AMINET_ARCHITECTURE ${TIKORA_ARCHITECTURE})
  set(TIKORA_AMINET_SHORT "Sets the clock from an NTP server (SNTP)")
  set(TIKORA_AMINET_REQUIRES "AROS on x86-64, AROSTCP")
  set(TIKORA_RELEASE_PLATFORM "AROS on x86-64")
  set(TIKORA_RELEASE_PLATFORM_TEXT [=[
This archive holds the build for AROS on x86-64 (x86_64-aros), made with
AROS's own toolchain (gcc 12.2.0, binutils 2.40) from the AROS sources.]=])
endif()
set(TIKORA_RELEASE_UPLOADER "tikora@example.org (The Tikora developers)" CACHE STRING
    "The readme's Uploader field: the uploader's address, then the name in parentheses")
set(TIKORA_RELEASE_ARCHIVE ${PROJECT_BINARY_DIR}/${TIKORA_RELEASE_NAME}.lha)
set(TIKORA_RELEASE_README ${PROJECT_BINARY_DIR}/${TIKORA_RELEASE_NAME}.readme)
set(TIKORA_RELEASE_TEXTS ${PROJECT_BINARY_DIR}/release-texts)
set(TIKORA_RELEASE_STAGE ${PROJECT_BINARY_DIR}/release)
# The readme twice, the same text: beside the archive under the archive's name, and in the
# drawer under the program's, as Aminet archives carry it.
configure_file(${PROJECT_SOURCE_DIR}/aros/release/Tikora.readme.in ${TIKORA_RELEASE_README}
               @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/aros/release/Tikora.readme.in
               ${TIKORA_RELEASE_TEXTS}/Tikora.readme @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/aros/release/Tikora.guide.in
               ${TIKORA_RELEASE_TEXTS}/Tikora.guide @ONLY)

# The icons, drawn by our own tool from the picture texts: the drawer's, and the manual's as a
# project that MultiView opens.
set(TIKORA_MAKE_ICON ${PROJECT_SOURCE_DIR}/aros/release/make-icon)
set(TIKORA_ICONS ${PROJECT_BINARY_DIR}/release-icons)
add_custom_command(OUTPUT ${TIKORA_ICONS}/Tikora.info
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TIKORA_ICONS}
  COMMAND ${Python3_EXECUTABLE} ${TIKORA_MAKE_ICON} --type drawer
          --picture ${PROJECT_SOURCE_DIR}/aros/release/icons/drawer.txt
          --output ${TIKORA_ICONS}/Tikora.info
  DEPENDS ${TIKORA_MAKE_ICON} ${PROJECT_SOURCE_DIR}/aros/release/icons/drawer.txt
  COMMENT "Drawing the drawer's icon")
add_custom_command(OUTPUT ${TIKORA_ICONS}/Tikora.guide.info
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TIKORA_ICONS}
  COMMAND ${Python3_EXECUTABLE} ${TIKORA_MAKE_ICON} --type project
          --picture ${PROJECT_SOURCE_DIR}/aros/release/icons/guide.txt
          --default-tool SYS:Utilities/MultiView --output ${TIKORA_ICONS}/Tikora.guide.info
  DEPENDS ${TIKORA_MAKE_ICON} ${PROJECT_SOURCE_DIR}/aros/release/icons/guide.txt
  COMMENT "Drawing the manual's icon")

find_program(TIKORA_LHA lha)
if(NOT TIKORA_LHA)
  message(FATAL_ERROR "lha not found: install Debian's jlha-utils (scripts/aros-sdk does)")
endif()
find_program(TIKORA_TOUCH touch REQUIRED)
# The archive holds the same bytes from every build of a commit. lha (jlha-utils) writes level-2
# headers (a Unix stamp in UTC, where levels 0 and 1 keep an MS-DOS stamp in the packing
# machine's local time) of the generic kind, with no owner, group or permissions; what is left
# of the build in them is each entry's stamp, taken from the file's modification time, and the
# order, which for a folder it takes from the file system's listing. So every staged file and
# the drawer get the source's date (TikoraSourceDate.cmake), and the entries go in by name in a
# fixed order: the drawer first, packed while it is empty, then its files, then its icon.
set(release_files
    ${TIKORA_AROS_PROGRAM} ${TIKORA_RELEASE_TEXTS}/Tikora.readme
    ${TIKORA_RELEASE_TEXTS}/Tikora.guide ${TIKORA_ICONS}/Tikora.guide.info
    ${PROJECT_SOURCE_DIR}/aros/release/History ${PROJECT_SOURCE_DIR}/LICENSE
    ${PROJECT_SOURCE_DIR}/aros/release/dhclient.conf)
set(release_scripts ${PROJECT_SOURCE_DIR}/aros/release/S/Tikora-Sync
    ${PROJECT_SOURCE_DIR}/aros/release/S/Tikora-Keep)
list(TRANSFORM release_files REPLACE "^.*/" "Tikora/" OUTPUT_VARIABLE release_entries)
list(TRANSFORM release_scripts REPLACE "^.*/" "Tikora/S/" OUTPUT_VARIABLE release_script_entries)
set(release_stamp ${TIKORA_TOUCH} -d @${TIKORA_SOURCE_DATE_EPOCH})
add_custom_command(OUTPUT ${TIKORA_RELEASE_ARCHIVE}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${TIKORA_RELEASE_STAGE} ${TIKORA_RELEASE_ARCHIVE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TIKORA_RELEASE_STAGE}/Tikora/S
  COMMAND ${CMAKE_COMMAND} -E chdir ${TIKORA_RELEASE_STAGE} ${release_stamp} Tikora/S Tikora
  COMMAND ${CMAKE_COMMAND} -E chdir ${TIKORA_RELEASE_STAGE} ${TIKORA_LHA} -aq
          ${TIKORA_RELEASE_ARCHIVE} Tikora
  COMMAND ${CMAKE_COMMAND} -E copy ${release_files} ${TIKORA_RELEASE_STAGE}/Tikora/
  COMMAND ${CMAKE_COMMAND} -E copy ${release_scripts} ${TIKORA_RELEASE_STAGE}/Tikora/S/
  COMMAND ${CMAKE_COMMAND} -E copy ${TIKORA_ICONS}/Tikora.info ${TIKORA_RELEASE_STAGE}/
  COMMAND ${CMAKE_COMMAND} -E chdir ${TIKORA_RELEASE_STAGE} ${release_stamp}
          ${release_entries} ${release_script_entries} Tikora.info
  COMMAND ${CMAKE_COMMAND} -E chdir ${TIKORA_RELEASE_STAGE} ${TIKORA_LHA} -aq
          ${TIKORA_RELEASE_ARCHIVE} ${release_entries} ${release_script_entries} Tikora.info
  DEPENDS ${release_files} ${release_scripts} ${TIKORA_ICONS}/Tikora.info
  COMMENT "Packing ${TIKORA_RELEASE_ARCHIVE}")
add_custom_target(release ALL DEPENDS ${TIKORA_RELEASE_ARCHIVE})
# One rule makes Tikora; the archive waits for it instead of running it a second time.
add_dependencies(release tikora_aros_program)

include(CTest)
if(BUILD_TESTING)
  add_subdirectory(tests/aros)
  add_subdirectory(tests/harness)
endif()
