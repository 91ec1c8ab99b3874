# The shipped Linux add-ons are built against Debian 11's system (glibc 2.31,
# GCC 10's libstdc++ and libgcc), the oldest that Electron's own Linux builds
# support, so that they load wherever Electron runs. scripts/setup.sh makes
# that system as a tree under build/debian11 with debootstrap; clang compiles
# and links against it as its sysroot, where it finds GCC 10's headers, start
# files and static runtimes by itself. The machine's own GCC would link its
# newer libgcc unwinder, which needs glibc 2.35 (_dl_find_object).
set(DEBIAN11_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../build/debian11" CACHE PATH "Debian 11 tree to build against")
get_filename_component(DEBIAN11_SYSROOT "${DEBIAN11_SYSROOT}" ABSOLUTE)
if(NOT EXISTS "${DEBIAN11_SYSROOT}/usr/lib/gcc/x86_64-linux-gnu/10/libgcc_eh.a")
  message(FATAL_ERROR "no Debian 11 tree in ${DEBIAN11_SYSROOT}: run scripts/setup.sh")
endif()

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET x86_64-linux-gnu)
set(CMAKE_CXX_COMPILER_TARGET x86_64-linux-gnu)
set(CMAKE_SYSROOT "${DEBIAN11_SYSROOT}")
