# Shared by the per-architecture toolchain files, which set QUENLARK_TRIPLE
# (the GNU triple) and QUENLARK_PROCESSOR before including this one.
# Cross build with Debian's cross compiler and the target's libraries
# installed through multiarch (scripts/install-cross-deps.sh); header-only
# libraries (Boost, nlohmann/json, mustache) come from the host.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${QUENLARK_PROCESSOR})
set(CMAKE_LIBRARY_ARCHITECTURE ${QUENLARK_TRIPLE})

set(CMAKE_C_COMPILER ${QUENLARK_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QUENLARK_TRIPLE}-g++)
set(CMAKE_STRIP ${QUENLARK_TRIPLE}-strip CACHE FILEPATH "")

# Multiarch puts the target's libraries beside the host's, under
# /usr/lib/<triple>; keep the host's own libraries out of the search.
set(CMAKE_FIND_ROOT_PATH /usr/${QUENLARK_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake)

set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${QUENLARK_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Target programs (try_run, test discovery) run under qemu-user.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${QUENLARK_PROCESSOR}-static)
