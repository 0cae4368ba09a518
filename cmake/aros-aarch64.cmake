# AROS on the Raspberry Pi 3B/3B+ (Cortex-A53), with the raspi-aarch64 SDK.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(tikora_aros_part aarch64)
set(tikora_aros_cpu_flags -mcpu=cortex-a53)
include(${CMAKE_CURRENT_LIST_DIR}/aros.cmake)
