#include "context/native_stack.h"

#include "context/script_context.h"

namespace {

// The costliest level measured is a string.gsub call-back: its luaL_Buffer
// holds BUFSIZ bytes (8 KiB with glibc, 512 bytes on Windows); one level
// takes about 9 KiB, 10.5 under the sanitizer. One level of runNested takes
// about 0.25 KiB (0.3 under the sanitizer).
constexpr size_t kMaxCCalls = 225;
constexpr size_t kCCallStack = 11 * 1024;
constexpr size_t kIdleLevelStack = 384;
// The most levels runNested may take: the protected call of the first and
// the chunk's own call come on top, and Lua refuses the 200th.
constexpr size_t kMaxIdleLevels = 197;
// The rest of a run: the add-on's own frames, the parser's base, the
// bridge functions and their Node-API calls up to the entry into
// JavaScript (which has its own stack limit), and one large leaf frame
// (string.format's).
constexpr size_t kRunStack = 48 * 1024;

}  // namespace

// Calls itself `levels` more times, then calls the chunk with the
// arguments and passes its results back up. It is given itself, the
// function the run checked, and hands that down: no level reads the
// registry again. Plain locals only: a Lua error may leave it at any Lua
// call. The engine comes from the thread's context (the run's span).
// stack: levels chunk self args...  ->  levels chunk self args... results...
int runNested(lua_State* L) {
  const EngineApi& api = *threadContext().api;
  const EngineExtras& extras = *threadContext().extras;
  // A chunk may call it too, with fewer arguments.
  if (api.lua_gettop(L) < 3) api.lua_settop(L, 3);
  const auto levels = static_cast<lua_Integer>(api.lua_tonumber(L, 1));
  const int given = api.lua_gettop(L);
  if (given > lua::MINSTACK / 2 &&
      (extras.lua_checkstack == nullptr || !extras.lua_checkstack(L, given + 2))) {
    return api.luaL_error(L, "too many arguments");
  }
  if (levels > 0) {
    api.lua_pushvalue(L, 3);
    api.lua_pushinteger(L, levels - 1);
  }
  api.lua_pushvalue(L, 2);
  if (levels > 0) api.lua_pushvalue(L, 3);
  for (int i = 4; i <= given; ++i) api.lua_pushvalue(L, i);
  // stack: levels chunk self args... [self levels-1] chunk [self] args...
  api.lua_call(L, levels > 0 ? given : given - 3, lua::MULTRET);
  return api.lua_gettop(L) - given;
}

int idleLevelsFor(size_t left) {
  const size_t whole = kMaxCCalls * kCCallStack + kRunStack;
  if (left >= whole) return 0;
  // Each idle level stands in for one of the chunk's at a smaller cost.
  const size_t saving = kCCallStack - kIdleLevelStack;
  const size_t levels = (whole - left + saving - 1) / saving;
  return levels <= kMaxIdleLevels ? static_cast<int>(levels) : -1;
}

const luaL_Reg runFunctions[] = {
    {kRunNestedKey, runNested},
    {nullptr, nullptr},
};
