/*
 * Calls the chunk's debug.traceback only once it is known to be the engine's own C function, then
 * moves a heap copy of the text into the thread's context. Whichever check fails, the error value
 * is still what gets returned.
 */
#include "context/traceback.h"

#include <cstdlib>
#include <cstring>

#include "context/script_context.h"

int keepTraceback(lua_State* L) {
  ThreadContext& context = threadContext();
  const EngineFormatters* own = context.chunk.formatters;
  if (context.api == nullptr || own == nullptr || own->traceback == nullptr) return 1;
  const EngineApi& api = *context.api;
  const EngineExtras& x = *context.extras;
  // Only through tables without metatables, so that no Lua code of the
  // chunk's runs here.
  if (x.lua_getmetatable(L, lua::GLOBALSINDEX) == 0) {
    api.lua_getfield(L, lua::GLOBALSINDEX, "debug");
    if (api.lua_type(L, -1) == lua::TTABLE && x.lua_getmetatable(L, -1) == 0) {
      api.lua_getfield(L, -1, "traceback");
      // A Lua function gives null here, which cannot match: own->traceback was checked above.
      if (x.lua_tocfunction(L, -1) == own->traceback) {
        // debug.traceback("", 2): the levels below this handler and the
        // traceback itself, after an empty message.
        api.lua_pushstring(L, "");
        api.lua_pushinteger(L, 2);
        size_t length = 0;
        const char* text = nullptr;
        if (api.lua_pcall(L, 2, 1, 0) == 0) text = api.lua_tolstring(L, -1, &length);
        if (text != nullptr && length > 0 && text[0] == '\n') {
          ++text;
          --length;
        }
        // Copied while the result is still on the Lua stack, which keeps text valid; a failed call
        // or allocation leaves the context's earlier traceback in place.
        char* copy = text != nullptr ? static_cast<char*>(std::malloc(length + 1)) : nullptr;
        if (copy != nullptr) {
          std::memcpy(copy, text, length);
          copy[length] = '\0';
          std::free(context.traceback);
          context.traceback = copy;
          context.tracebackLength = length;
        }
      }
    }
  }
  // The paths above leave differing numbers of values; this drops all but the error.
  api.lua_settop(L, 1);
  return 1;
}

const luaL_Reg tracebackFunctions[] = {
    {kTracebackKey, keepTraceback},
    {nullptr, nullptr},
};
