// The few operating-system services the Lua host needs: loading the engine
// library by path and finding its exports, one recursive lock, and how much
// native stack the calling thread has left; on Linux also the module entry
// point that Node-API finds by name (posix.cpp). Each system has its own
// file (win32.cpp, posix.cpp); the rest of the add-on carries no #ifdef.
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

// A recursive lock: the thread that holds it may enter it again, and must
// leave it as often as it entered. Waiting is in slices of a few
// milliseconds, so that a waiter can give up between them.
class RecursiveLock {
 public:
  RecursiveLock();
  RecursiveLock(const RecursiveLock&) = delete;
  RecursiveLock& operator=(const RecursiveLock&) = delete;
  // Enters when no other thread holds the lock; never waits.
  bool tryEnter();
  // Enters, waiting at most about `milliseconds` for another thread to
  // leave. Returns whether it entered.
  bool enterWithin(unsigned milliseconds);
  void leave();

 private:
  alignas(16) unsigned char storage_[64];
};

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
