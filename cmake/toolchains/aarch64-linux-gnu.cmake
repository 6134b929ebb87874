# 64-bit ARM Linux with Debian's cross compiler and the arm64 multiarch libraries (packages in
# tools/debian-packages-arm64.txt). The test programs run through qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(QUORVEL_CROSS_TRIPLET aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${QUORVEL_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QUORVEL_CROSS_TRIPLET}-g++)

# The :arm64 packages install into Debian's multiarch folders: libraries, CMake packages and .pc files under
# /usr/lib/aarch64-linux-gnu, headers under /usr/include/aarch64-linux-gnu and /usr/include (both already on the
# cross compiler's search path). With the library architecture set, CMake looks in the arm64 folders and never
# in the machine's own /usr/lib/x86_64-linux-gnu; programs (zip, pkg-config) are the machine's own.
set(CMAKE_LIBRARY_ARCHITECTURE ${QUORVEL_CROSS_TRIPLET})

# pkg-config reads the arm64 .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${QUORVEL_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# ctest and gtest_discover_tests run every test program through qemu, with the arm64 multiarch runtime
# (/lib/ld-linux-aarch64.so.1 from libc6:arm64), the same one the kernel uses for the programs that the tests
# start themselves (demo server, relay, host, launcher) once binfmt_misc hands arm64 programs to qemu;
# ./dev test arm64 sets that up. The cross compiler's own runtime (qemu -L /usr/aarch64-linux-gnu) is not used:
# with it the asio tests hang in the emulator.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-aarch64-static)
