# Building for 64-bit Arm with Debian's cross compiler (g++-aarch64-linux-gnu)
# and Debian's arm64 libraries beside the machine's own (libseccomp-dev:arm64,
# nettle-dev:arm64, with the arm64 architecture added to dpkg). The programs
# it builds run here under qemu-user (qemu-aarch64-static -L /).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
