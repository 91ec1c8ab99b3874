# Cross-compiling for 64-bit Windows with MinGW-w64 (x86_64), compiled by
# clang and linked by LLD (see mingw-clang.cmake).
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(MINGW_TRIPLE x86_64-w64-mingw32)
include("${CMAKE_CURRENT_LIST_DIR}/mingw-clang.cmake")
