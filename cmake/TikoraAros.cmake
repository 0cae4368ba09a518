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

# The release archive, as AROS software is shipped: a Tikora drawer with the program, its
# Aminet readme, its AmigaGuide manual and the licence, packed with lha.
string(TIMESTAMP TIKORA_RELEASE_DATE "%d.%m.%Y" UTC)
set(TIKORA_ARCHITECTURE ${CMAKE_SYSTEM_PROCESSOR}-aros)
set(TIKORA_RELEASE_STAGE ${PROJECT_BINARY_DIR}/release)
set(TIKORA_RELEASE_ARCHIVE
    ${PROJECT_BINARY_DIR}/Tikora-${PROJECT_VERSION}-${TIKORA_ARCHITECTURE}.lha)
configure_file(${PROJECT_SOURCE_DIR}/aros/release/Tikora.readme.in
               ${PROJECT_BINARY_DIR}/release-texts/Tikora.readme @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/aros/release/Tikora.guide.in
               ${PROJECT_BINARY_DIR}/release-texts/Tikora.guide @ONLY)
find_program(TIKORA_LHA lha)
if(NOT TIKORA_LHA)
  message(FATAL_ERROR "lha not found: install Debian's jlha-utils (scripts/aros-sdk does)")
endif()
add_custom_command(OUTPUT ${TIKORA_RELEASE_ARCHIVE}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${TIKORA_RELEASE_STAGE} ${TIKORA_RELEASE_ARCHIVE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TIKORA_RELEASE_STAGE}/Tikora
  COMMAND ${CMAKE_COMMAND} -E copy ${TIKORA_AROS_PROGRAM}
          ${PROJECT_BINARY_DIR}/release-texts/Tikora.readme
          ${PROJECT_BINARY_DIR}/release-texts/Tikora.guide
          ${PROJECT_SOURCE_DIR}/LICENSE ${TIKORA_RELEASE_STAGE}/Tikora/
  COMMAND ${CMAKE_COMMAND} -E chdir ${TIKORA_RELEASE_STAGE} ${TIKORA_LHA} -aq
          ${TIKORA_RELEASE_ARCHIVE} Tikora
  DEPENDS ${TIKORA_AROS_PROGRAM} ${PROJECT_BINARY_DIR}/release-texts/Tikora.readme
          ${PROJECT_BINARY_DIR}/release-texts/Tikora.guide ${PROJECT_SOURCE_DIR}/LICENSE
  COMMENT "Packing ${TIKORA_RELEASE_ARCHIVE}")
add_custom_target(release ALL DEPENDS ${TIKORA_RELEASE_ARCHIVE})
# One rule makes Tikora; the archive waits for it instead of running it a second time.
add_dependencies(release tikora_aros_program)

include(CTest)
if(BUILD_TESTING)
  add_subdirectory(tests/aros)
endif()
