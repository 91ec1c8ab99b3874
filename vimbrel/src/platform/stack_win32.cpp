// Windows: the stack bounds come from GetCurrentThreadStackLimits.
#include <windows.h>

#include "platform/platform.h"

namespace platform {

uintptr_t threadStackEnd() {
  ULONG_PTR low = 0, high = 0;
  GetCurrentThreadStackLimits(&low, &high);
  return static_cast<uintptr_t>(low);
}

}  // namespace platform
