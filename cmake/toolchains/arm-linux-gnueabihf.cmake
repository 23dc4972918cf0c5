# Debian armhf, ARMv7 with hardware floating point (Orange Pi One, Raspberry
# Pi 2 and later with a 32-bit system).
set(QUENLARK_TRIPLE arm-linux-gnueabihf)
set(QUENLARK_PROCESSOR arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
