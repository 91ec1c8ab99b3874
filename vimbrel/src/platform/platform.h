// platform/: the few operating-system services the Lua host needs, below
// everything else (it includes nothing of the add-on's but errors/messages.h,
// which depends on nothing): loading the engine
// library by path and finding its exports (library_*.cpp), and how much
// native stack the calling thread has left (stack_*.cpp). Each system has its
// own file of each, picked by vimbrel/CMakeLists.txt; the rest of the add-on
// carries no #ifdef. Nothing here throws a C++ exception on its own (only an
// allocation can) or touches Node-API or Lua.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// An opaque handle on one load of a shared library. The system's loader
// counts loads, so opening the same path twice gives the same library,
// which goes only when both loads have been closed.
using LibraryHandle = void*;

// Loads the library at `utf8Path` (the text up to its first NUL byte).
// Returns null when it cannot be loaded, with the system loader's own account
// of why in `reason` (UTF-8).
LibraryHandle openLibrary(const std::string& utf8Path, std::string& reason);

// The address of the export `name`, or null when there is none.
void* findSymbol(LibraryHandle library, const char* name);

// Releases one load.
void closeLibrary(LibraryHandle library);

// The end of the calling thread's stack (its lowest usable address; stacks
// grow down on every target), from the bounds the system gives the thread,
// or 0 when they are unknown. A lookup that may be slow (on Linux's main
// thread glibc reads /proc/self/maps): callers keep the answer.
uintptr_t threadStackEnd();

// The bytes of native stack between the caller's frame and `end` (from
// threadStackEnd), or SIZE_MAX when `end` is unknown.
inline size_t stackLeft(uintptr_t end) {
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (end == 0) return SIZE_MAX;
  return here > end ? here - end : 0;
}

}  // namespace platform
