// Windows: the loader takes UTF-16 paths, so the UTF-8 path is converted
// first; the lock is a critical section; the stack bounds come from
// GetCurrentThreadStackLimits.
#include "platform.h"

#include <windows.h>

#include <cstdint>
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

namespace {

// A critical section cannot be waited for with a time limit, so a thread
// that finds it held waits on an event instead, which leave() sets while
// some thread waits; the waiter then tries the section again.
struct LockState {
  CRITICAL_SECTION section;
  HANDLE left;             // auto-reset event
  volatile LONG waiting;  // threads inside enterWithin
};

}  // namespace

static_assert(sizeof(LockState) <= 64, "lock storage too small");

RecursiveLock::RecursiveLock() {
  auto* state = new (storage_) LockState;
  InitializeCriticalSection(&state->section);
  state->left = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  state->waiting = 0;
}
bool RecursiveLock::tryEnter() {
  return TryEnterCriticalSection(&reinterpret_cast<LockState*>(storage_)->section) != 0;
}
bool RecursiveLock::enterWithin(unsigned milliseconds) {
  auto* state = reinterpret_cast<LockState*>(storage_);
  InterlockedIncrement(&state->waiting);
  // Tried once more after the wait is announced: a leave() between the
  // caller's try and the announcement set no event.
  bool entered = TryEnterCriticalSection(&state->section) != 0;
  if (!entered) {
    // Without its event (CreateEventW failed) the lock is polled.
    if (state->left != nullptr) {
      WaitForSingleObject(state->left, milliseconds);
    } else {
      Sleep(1);
    }
    entered = TryEnterCriticalSection(&state->section) != 0;
  }
  InterlockedDecrement(&state->waiting);
  return entered;
}
void RecursiveLock::leave() {
  auto* state = reinterpret_cast<LockState*>(storage_);
  LeaveCriticalSection(&state->section);
  // A full barrier between leaving and reading the count: a waiter that is
  // not counted yet will find the section free when it tries again.
  if (InterlockedCompareExchange(&state->waiting, 0, 0) > 0 && state->left != nullptr) SetEvent(state->left);
}

uintptr_t threadStackEnd() {
  ULONG_PTR low = 0, high = 0;
  GetCurrentThreadStackLimits(&low, &high);
  return static_cast<uintptr_t>(low);
}

}  // namespace platform
