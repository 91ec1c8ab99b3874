// Windows: the loader takes UTF-16 paths, so the UTF-8 path is converted
// first; the lock is a critical section.
#include "platform.h"

#include <windows.h>

#include <cstring>
#include <new>
#include <vector>

namespace platform {

LibraryHandle openLibrary(const std::string& utf8Path) {
  // Only the text before the first NUL byte names the file.
  const int bytes = static_cast<int>(strnlen(utf8Path.c_str(), utf8Path.size()));
  if (bytes == 0) return nullptr;
  const int units = MultiByteToWideChar(CP_UTF8, 0, utf8Path.data(), bytes, nullptr, 0);
  if (units <= 0) return nullptr;
  // Sized to the path, however long: the loader, not a fixed buffer,
  // decides whether a long path can be opened.
  std::vector<wchar_t> wide(static_cast<size_t>(units) + 1, L'\0');
  if (MultiByteToWideChar(CP_UTF8, 0, utf8Path.data(), bytes, wide.data(), units) != units) {
    return nullptr;
  }
  return LoadLibraryW(wide.data());
}

void* findSymbol(LibraryHandle library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void closeLibrary(LibraryHandle library) { FreeLibrary(static_cast<HMODULE>(library)); }

static_assert(sizeof(CRITICAL_SECTION) <= 64, "lock storage too small");

RecursiveLock::RecursiveLock() {
  InitializeCriticalSection(new (storage_) CRITICAL_SECTION);
}
void RecursiveLock::enter() {
  EnterCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(storage_));
}
void RecursiveLock::leave() {
  LeaveCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(storage_));
}

}  // namespace platform
