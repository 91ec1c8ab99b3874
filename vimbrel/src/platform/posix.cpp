// POSIX: dlopen takes the UTF-8 path as it is, and dlerror() says why it
// failed; the lock is a recursive pthread mutex; the stack bounds come from
// pthread_getattr_np (glibc). The add-on also exports Node-API's module entry
// point here.
#include "platform.h"

#include <dlfcn.h>
#include <pthread.h>
#include <time.h>

#include <cstdint>
#include <new>

#include "../addon.h"

namespace platform {

LibraryHandle openLibrary(const std::string& utf8Path, std::string& reason) {
  // c_str() ends the name at its first NUL byte. An empty name would give
  // the main program's handle, so it is refused here.
  if (utf8Path.empty() || utf8Path[0] == '\0') {
    reason = "empty path";
    return nullptr;
  }
  LibraryHandle library = dlopen(utf8Path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    // dlerror()'s text belongs to this thread until its next dl* call.
    const char* text = dlerror();
    reason = text != nullptr ? text : "dlopen failed";
  }
  return library;
}

void* findSymbol(LibraryHandle library, const char* name) { return dlsym(library, name); }

void closeLibrary(LibraryHandle library) { dlclose(library); }

static_assert(sizeof(pthread_mutex_t) <= 64, "lock storage too small");

RecursiveLock::RecursiveLock() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(new (storage_) pthread_mutex_t, &attr);
  pthread_mutexattr_destroy(&attr);
}
bool RecursiveLock::tryEnter() { return pthread_mutex_trylock(reinterpret_cast<pthread_mutex_t*>(storage_)) == 0; }
bool RecursiveLock::enterWithin(unsigned milliseconds) {
  timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  deadline.tv_sec += static_cast<time_t>(milliseconds / 1000 + deadline.tv_nsec / 1000000000L);
  deadline.tv_nsec %= 1000000000L;
  return pthread_mutex_timedlock(reinterpret_cast<pthread_mutex_t*>(storage_), &deadline) == 0;
}
void RecursiveLock::leave() { pthread_mutex_unlock(reinterpret_cast<pthread_mutex_t*>(storage_)); }

uintptr_t threadStackEnd() {
  pthread_attr_t attr;
  void* low = nullptr;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  const bool known = pthread_attr_getstack(&attr, &low, &size) == 0;
  pthread_attr_destroy(&attr);
  return known ? reinterpret_cast<uintptr_t>(low) : 0;
}

}  // namespace platform

// Node finds a module through the record that a static constructor
// registers while the library loads (addon.cpp), and forgets it when the
// last environment that loaded the library ends. A library that stays
// mapped in between (glibc's dlclose keeps a library that something pins,
// as the sanitizer runtime does, or one opened with RTLD_NODELETE) runs no
// constructor when the next environment loads it; Node then looks for this
// entry point by name. (The Windows DLLs export nothing: there FreeLibrary
// unloads the DLL with the last environment, and the next load runs its
// constructors again.)
NAPI_MODULE_INIT() { return registerLuaHost(env, exports); }
