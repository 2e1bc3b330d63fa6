# Building for 32-bit x86 with Debian's cross compiler (g++-i686-linux-gnu)
# and Debian's i386 libraries beside the machine's own (libseccomp-dev:i386,
# nettle-dev:i386, with the i386 architecture added to dpkg). The programs
# it builds run on an x86-64 kernel as they are.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig")
