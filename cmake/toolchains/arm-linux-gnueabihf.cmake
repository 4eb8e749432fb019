# SPDX-License-Identifier: MIT
# Cross build for Debian's armhf (arm-linux-gnueabihf): Debian's cross compilers, the
# multiarch development packages of the target (json-c, Nettle, GTest and
# the rest, as <name>:armhf), and qemu-user as CMake's emulator, so that the
# tests, and the test discovery at build time, run on this machine without
# a binfmt registration. `make check-cross` uses it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# Debian's wrapper, which reads the target's .pc files only.
set(PKG_CONFIG_EXECUTABLE arm-linux-gnueabihf-pkg-config CACHE FILEPATH "pkg-config of the target")
# Programs (the emulator, python3, sh) are the host's; libraries and
# headers come from the target's multiarch directories, which are part of
# the host's own root.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
find_program(ZORV_QEMU qemu-arm-static qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ZORV_QEMU})
# gcc notes every std:: iterator passed by value whose passing changed in
# gcc 7.1; that matters only beside objects built by a gcc before 7.1,
# which Debian 12's armhf has none of.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
