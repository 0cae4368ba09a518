# What the AROS toolchain files share: AROS's own gcc for the part of the SDK cache that
# scripts/aros-sdk built, its SDK (AROS/Developer) as the sysroot, and the AROS platform layer.
# The including file sets CMAKE_SYSTEM_PROCESSOR, tikora_aros_part and tikora_aros_cpu_flags first.
#
# The cache folder comes from TIKORA_AROS_SDK (a cache variable or the environment), else from
# build/aros-sdk.path, which scripts/aros-sdk writes.
set(CMAKE_SYSTEM_NAME Generic)
set(TIKORA_PLATFORM aros)

set(tikora_aros_path_file ${CMAKE_CURRENT_LIST_DIR}/../build/aros-sdk.path)
# A changed edit to the AROS tree is built into a cache folder of its own, and
# build/aros-sdk.path then names it. A build configured with the folder before must not go on
# with the old AROS, nor switch to the new one half-way: its compiler was found once.
if(TIKORA_AROS_SDK AND TIKORA_AROS_SDK STREQUAL "${tikora_aros_sdk_from_path_file}"
   AND EXISTS ${tikora_aros_path_file})
  file(STRINGS ${tikora_aros_path_file} tikora_aros_sdk_now LIMIT_COUNT 1)
  if(NOT tikora_aros_sdk_now STREQUAL TIKORA_AROS_SDK)
    message(FATAL_ERROR "build/aros-sdk.path names another AROS SDK (${tikora_aros_sdk_now}) "
                        "than this build was configured with (${TIKORA_AROS_SDK}): configure "
                        "it afresh (cmake --preset <name> --fresh).")
  endif()
endif()
if(NOT TIKORA_AROS_SDK AND DEFINED ENV{TIKORA_AROS_SDK})
  set(TIKORA_AROS_SDK "$ENV{TIKORA_AROS_SDK}")
endif()
if(NOT TIKORA_AROS_SDK AND EXISTS ${tikora_aros_path_file})
  file(STRINGS ${tikora_aros_path_file} TIKORA_AROS_SDK LIMIT_COUNT 1)
  set(tikora_aros_sdk_from_path_file ${TIKORA_AROS_SDK} CACHE INTERNAL "")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${tikora_aros_path_file})
endif()
set(tikora_aros_dir ${TIKORA_AROS_SDK}/${tikora_aros_part})
if(NOT TIKORA_AROS_SDK OR NOT EXISTS ${tikora_aros_dir}/.done)
  message(FATAL_ERROR "No finished AROS SDK for ${tikora_aros_part} at '${tikora_aros_dir}': "
                      "run scripts/aros-sdk first (or set TIKORA_AROS_SDK to its cache folder).")
endif()
set(TIKORA_AROS_SDK ${TIKORA_AROS_SDK} CACHE PATH "The AROS SDK cache folder of scripts/aros-sdk")
# try_compile runs this file again in a fresh project; it must find the same SDK.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TIKORA_AROS_SDK)

set(tikora_triple ${CMAKE_SYSTEM_PROCESSOR}-aros)
set(tikora_aros_bin ${tikora_aros_dir}/toolchain/${tikora_triple})
set(CMAKE_C_COMPILER ${tikora_aros_bin}-gcc)
set(CMAKE_CXX_COMPILER ${tikora_aros_bin}-g++)
set(CMAKE_AR ${tikora_aros_bin}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${tikora_aros_bin}-ranlib CACHE FILEPATH "")
set(CMAKE_STRIP ${tikora_aros_bin}-strip CACHE FILEPATH "")
set(CMAKE_READELF ${tikora_aros_bin}-readelf CACHE FILEPATH "")
set(CMAKE_NM ${tikora_aros_bin}-nm CACHE FILEPATH "")
set(CMAKE_SYSROOT ${tikora_aros_dir}/AROS/Developer)
set(CMAKE_C_FLAGS_INIT "${tikora_aros_cpu_flags}")
set(CMAKE_CXX_FLAGS_INIT "${tikora_aros_cpu_flags}")

set(CMAKE_FIND_ROOT_PATH ${CMAKE_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
