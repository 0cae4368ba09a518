# The zone table for AROS's ENV:TZ (src/zone_table.h), written by scripts/zone-table from the
# build machine's tzdata into the build tree: linked into the AROS program and the unit tests.
# The host program keeps the C library's own zone database.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(TIKORA_ZONEINFO /usr/share/zoneinfo CACHE PATH
    "The tzdata folder the zone table is written from (Debian's tzdata package)")
set(TIKORA_ZONE_TABLE_TOOL ${PROJECT_SOURCE_DIR}/scripts/zone-table)

# The release, for the AROS texts (@TIKORA_TZDATA_VERSION@) as for the table itself. A new
# tzdata brings a new tzdata.zi, and with it a new configure run and a new table.
execute_process(
  COMMAND ${Python3_EXECUTABLE} ${TIKORA_ZONE_TABLE_TOOL} --zoneinfo ${TIKORA_ZONEINFO}
          --tzdata-version
  OUTPUT_VARIABLE TIKORA_TZDATA_VERSION ERROR_VARIABLE zone_table_error
  RESULT_VARIABLE zone_table_status OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT zone_table_status EQUAL 0)
  message(FATAL_ERROR "${zone_table_error}install Debian's tzdata (scripts/bootstrap does), or "
                      "set TIKORA_ZONEINFO to a tzdata folder")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${TIKORA_ZONEINFO}/tzdata.zi ${TIKORA_ZONE_TABLE_TOOL})

set(TIKORA_ZONE_TABLE_DIR ${PROJECT_BINARY_DIR}/zone_table)
add_custom_command(
  OUTPUT ${TIKORA_ZONE_TABLE_DIR}/zone_table_data.cpp ${TIKORA_ZONE_TABLE_DIR}/zone_table_left_out.h
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TIKORA_ZONE_TABLE_DIR}
  COMMAND ${Python3_EXECUTABLE} ${TIKORA_ZONE_TABLE_TOOL} --zoneinfo ${TIKORA_ZONEINFO}
          --output ${TIKORA_ZONE_TABLE_DIR}/zone_table_data.cpp
          --left-out ${TIKORA_ZONE_TABLE_DIR}/zone_table_left_out.h
  DEPENDS ${TIKORA_ZONE_TABLE_TOOL} ${TIKORA_ZONEINFO}/tzdata.zi
  COMMENT "Writing the zone table from tzdata ${TIKORA_TZDATA_VERSION}")
# A library of its own, built only where something links it, so that a host program alone
# never writes the table. Its rules are read by the POSIX rule reader of tikora_units.
add_library(tikora_zone_table STATIC EXCLUDE_FROM_ALL src/zone_table.cpp
            ${TIKORA_ZONE_TABLE_DIR}/zone_table_data.cpp)
target_link_libraries(tikora_zone_table PUBLIC tikora_units)
