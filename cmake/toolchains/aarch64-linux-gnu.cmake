# Debian arm64 (Orange Pi Zero 3, Raspberry Pi 3/4/5 with a 64-bit system).
set(QUENLARK_TRIPLE aarch64-linux-gnu)
set(QUENLARK_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
