# Hosted AROS on a 64-bit PC (linux-x86_64), where the tests run the program on AROS itself.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(tikora_aros_part x86_64)
set(tikora_aros_cpu_flags "")
include(${CMAKE_CURRENT_LIST_DIR}/aros.cmake)
