// Windows: the loader takes UTF-16 paths, so the UTF-8 path is converted
// first, and a failure is told by the system's message for its error code.
#include "platform/platform.h"

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "errors/messages.h"

namespace platform {

namespace {

// The system's message for `code` in UTF-8, without its line end, followed by
// the code itself: "The specified module could not be found. (error 126)".
std::string systemMessage(DWORD code) {
  std::string text;
  wchar_t* message = nullptr;
  const DWORD units = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  if (units > 0 && message != nullptr) {
    const int bytes =
        WideCharToMultiByte(CP_UTF8, 0, message, static_cast<int>(units), nullptr, 0, nullptr, nullptr);
    if (bytes > 0) {
      text.resize(static_cast<size_t>(bytes));
      WideCharToMultiByte(CP_UTF8, 0, message, static_cast<int>(units), &text[0], bytes, nullptr, nullptr);
    }
  }
  if (message != nullptr) LocalFree(message);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (!text.empty()) text += ' ';
  return text + errors::errorCodeText(code);
}

}  // namespace

LibraryHandle openLibrary(const std::string& utf8Path, std::string& reason) {
  // Only the text before the first NUL byte names the file.
  const int bytes = static_cast<int>(strnlen(utf8Path.c_str(), utf8Path.size()));
  if (bytes == 0) {
    reason = errors::kEmptyPath;
    return nullptr;
  }
  const int units = MultiByteToWideChar(CP_UTF8, 0, utf8Path.data(), bytes, nullptr, 0);
  if (units <= 0) {
    reason = systemMessage(GetLastError());
    return nullptr;
  }
  // Sized to the path, however long: the loader, not a fixed buffer,
  // decides whether a long path can be opened.
  std::vector<wchar_t> wide(static_cast<size_t>(units) + 1, L'\0');
  if (MultiByteToWideChar(CP_UTF8, 0, utf8Path.data(), bytes, wide.data(), units) != units) {
    reason = systemMessage(GetLastError());
    return nullptr;
  }
  HMODULE library = LoadLibraryW(wide.data());
  if (library == nullptr) reason = systemMessage(GetLastError());
  return library;
}

void* findSymbol(LibraryHandle library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void closeLibrary(LibraryHandle library) { FreeLibrary(static_cast<HMODULE>(library)); }

}  // namespace platform
