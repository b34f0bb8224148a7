# Cross-building opm.dll and opm.exe for 32-bit Windows (PE32, for 32-bit
# programs such as 32-bit LabVIEW) with Debian's MinGW-w64, the -posix
# compilers as for 64-bit.
#
#     cmake -S . -B build-windows32 -DCMAKE_TOOLCHAIN_FILE=windows/mingw-w64-i686.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(OPM_MINGW_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
