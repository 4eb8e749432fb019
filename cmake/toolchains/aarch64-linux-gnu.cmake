# SPDX-License-Identifier: MIT
# Cross build for Debian's arm64 (aarch64-linux-gnu): Debian's cross compilers, the
# multiarch development packages of the target (json-c, Nettle, GTest and
# the rest, as <name>:arm64), and qemu-user as CMake's emulator, so that the
# tests, and the test discovery at build time, run on this machine without
# a binfmt registration. `make check-cross` uses it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Debian's wrapper, which reads the target's .pc files only.
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "pkg-config of the target")
# Programs (the emulator, python3, sh) are the host's; libraries and
# headers come from the target's multiarch directories, which are part of
# the host's own root.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
find_program(ZORV_QEMU qemu-aarch64-static qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ZORV_QEMU})
