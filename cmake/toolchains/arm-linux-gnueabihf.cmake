# Debian armhf, ARMv7 with hardware floating point (Orange Pi One, Raspberry
# Pi 2 and later with a 32-bit system).
set(QUENLARK_TRIPLE arm-linux-gnueabihf)
set(QUENLARK_PROCESSOR arm)
# GCC notes every ABI change of GCC 7.1 for armhf; nothing here links objects
# built by a compiler that old.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
