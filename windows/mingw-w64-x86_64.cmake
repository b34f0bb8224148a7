# Cross-building opm.dll and opm.exe for 64-bit Windows with Debian's
# MinGW-w64 (the -posix compilers: their C++ runtime has std::thread and
# std::mutex, which Boost.Asio uses).
#
#     cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=windows/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(OPM_MINGW_TRIPLET x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
