// POSIX: dlopen takes the UTF-8 path as it is, and dlerror() says why it
// failed.
#include "platform/platform.h"

#include <dlfcn.h>

#include "errors/messages.h"

namespace platform {

LibraryHandle openLibrary(const std::string& utf8Path, std::string& reason) {
  // c_str() ends the name at its first NUL byte. An empty name would give
  // the main program's handle, so it is refused here.
  if (utf8Path.empty() || utf8Path[0] == '\0') {
    reason = errors::kEmptyPath;
    return nullptr;
  }
  LibraryHandle library = dlopen(utf8Path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    // dlerror()'s text belongs to this thread until its next dl* call.
    const char* text = dlerror();
    reason = text != nullptr ? text : errors::kDlopenFailed;
  }
  return library;
}

void* findSymbol(LibraryHandle library, const char* name) { return dlsym(library, name); }

void closeLibrary(LibraryHandle library) { dlclose(library); }

}  // namespace platform
