// The few operating-system services the Lua host needs: loading the engine
// library by path and finding its exports, and one recursive lock. Each
// system has its own file (win32.cpp, posix.cpp); the rest of the add-on
// carries no #ifdef.
#pragma once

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
// leave it as often as it entered.
class RecursiveLock {
 public:
  RecursiveLock();
  RecursiveLock(const RecursiveLock&) = delete;
  RecursiveLock& operator=(const RecursiveLock&) = delete;
  void enter();
  void leave();

 private:
  alignas(16) unsigned char storage_[64];
};

}  // namespace platform
