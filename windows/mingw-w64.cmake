# What the MinGW-w64 toolchain files share, for OPM_MINGW_TRIPLET
# (mingw-w64-x86_64.cmake, mingw-w64-i686.cmake).
set(CMAKE_C_COMPILER ${OPM_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${OPM_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${OPM_MINGW_TRIPLET}-windres)
set(CMAKE_NM ${OPM_MINGW_TRIPLET}-nm CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${OPM_MINGW_TRIPLET}-objdump CACHE FILEPATH "")

# Only MinGW's own headers and libraries: Linux ones under /usr must never
# be found (Boost's headers are reached through a directory of their own,
# windows/libraries.cmake).
set(CMAKE_FIND_ROOT_PATH /usr/${OPM_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The DLL and the programs carry their C and C++ runtimes (and winpthreads)
# inside, so they need nothing beside them but what every Windows has.
# Their PE headers state the Windows they need: Vista (6.0), the first with
# GetTickCount64 (the library's clock), not the linker's default of 2000/XP.
set(OPM_WINDOWS_MINIMUM "-Wl,--major-os-version,6,--minor-os-version,0,--major-subsystem-version,6,--minor-subsystem-version,0")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ ${OPM_WINDOWS_MINIMUM}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ ${OPM_WINDOWS_MINIMUM}")
