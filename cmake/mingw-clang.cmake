# The part of the Windows toolchain files that both share: MinGW-w64 for
# MINGW_TRIPLE (set by the including file), with clang compiling and LLD
# linking. LLD makes a real delay-import directory for --delayload, with an
# x86_64 thunk that keeps the floating-point argument registers, which GNU
# ld and dlltool do not.
#
# clang uses MinGW-w64's headers and libraries (the sysroot) and the
# "-posix" GCC's runtime: libstdc++ with std::thread and std::mutex,
# libgcc, and GCC's crtbegin.o, which registers the DWARF unwind tables of
# 32-bit code (without it every C++ exception on i686 ends in terminate).
# clang 14 does not find that GCC by itself (it cannot read "12-posix" as a
# version), so the folder is asked of the GCC and given by hand: -B for the
# start files, -L for the libraries, -isystem for libstdc++'s headers (the
# sysroot has none of its own).
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${MINGW_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${MINGW_TRIPLE})
set(CMAKE_SYSROOT /usr/${MINGW_TRIPLE})
set(CMAKE_RC_COMPILER ${MINGW_TRIPLE}-windres)
set(CMAKE_AR ${MINGW_TRIPLE}-ar)
set(CMAKE_RANLIB ${MINGW_TRIPLE}-ranlib)
set(CMAKE_NM ${MINGW_TRIPLE}-nm)
set(CMAKE_OBJCOPY ${MINGW_TRIPLE}-objcopy)
# LLD's delay-loading works on short import libraries, which llvm-dlltool
# makes (GNU dlltool's are ordinary objects to LLD).
set(CMAKE_DLLTOOL llvm-dlltool)

execute_process(
  COMMAND ${MINGW_TRIPLE}-gcc-posix -print-libgcc-file-name
  OUTPUT_VARIABLE _libgcc OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE _status)
if(NOT _status EQUAL 0 OR NOT EXISTS "${_libgcc}")
  message(FATAL_ERROR "${MINGW_TRIPLE}-gcc-posix is missing: run scripts/setup.sh")
endif()
get_filename_component(MINGW_GCC_DIR "${_libgcc}" DIRECTORY)

set(CMAKE_C_FLAGS_INIT "-B${MINGW_GCC_DIR}")
set(CMAKE_CXX_FLAGS_INIT "-B${MINGW_GCC_DIR} -isystem ${MINGW_GCC_DIR}/include/c++ -isystem ${MINGW_GCC_DIR}/include/c++/${MINGW_TRIPLE} -isystem ${MINGW_GCC_DIR}/include/c++/backward")
# The "-posix" GCC's libstdc++ and libgcc_eh are built on winpthreads; both
# linkers find a library's members in any order, so it may come first.
#
# clang's default linker here is the toolchain's GNU ld: the add-ons ask for
# LLD (add_node_addon in NodeAddon.cmake). The test engines stay with GNU
# ld, because LLD 14 has no --exclude-symbols, with which they leave out one
# export each.
foreach(_kind EXE SHARED MODULE)
  set(CMAKE_${_kind}_LINKER_FLAGS_INIT "-L${MINGW_GCC_DIR} -lpthread")
endforeach()

set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
