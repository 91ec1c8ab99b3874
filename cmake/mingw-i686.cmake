# Cross-compiling for 32-bit Windows with MinGW-w64 (i686), compiled by clang
# and linked by LLD (see mingw-clang.cmake).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(MINGW_TRIPLE i686-w64-mingw32)
include("${CMAKE_CURRENT_LIST_DIR}/mingw-clang.cmake")
