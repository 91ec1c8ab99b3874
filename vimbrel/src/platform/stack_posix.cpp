// POSIX: the stack bounds come from pthread_getattr_np (glibc).
#include <pthread.h>

#include "platform/platform.h"

namespace platform {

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
