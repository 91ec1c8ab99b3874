// run's options, read from JavaScript into plain C++ data (on the page's
// thread). See docs/behaviour.md for what each does.
#pragma once

#include <napi.h>

#include <cstddef>
#include <cstdint>
#include <string>

struct RunOptions {
  // `name`: the chunk's name as Lua gets it, "@" and the name (as Lua names
  // a file, so messages say "name:3:"); without it, the chunk is named by
  // its text, as dostring's.
  bool named = false;
  std::string name;
  // `results: 'all'`: every result, as an array; else the first.
  bool allResults = false;
  // `strings: 'text'`: strings as JavaScript strings; else ArrayBuffers.
  bool stringsAsText = false;
  // `arrays: true`: a table whose keys are exactly 1..n gives an Array.
  bool arrays = false;
  // `timeout` in milliseconds, `instructions` and `memory` in bytes; each
  // applies when its flag is set.
  bool timed = false;
  double timeoutMs = 0;
  bool counted = false;
  uint64_t instructions = 0;
  bool capped = false;
  size_t memory = 0;
  // `binary: true`: a source may be a precompiled chunk (else one that
  // starts with the bytecode signature's first byte is refused).
  bool binary = false;
  // `wait` in milliseconds: how long the run waits for the script lock
  // before it gives up busy; negative: as long as it takes.
  double waitMs = -1;
  // runAsync's `signal`: the run can be aborted, so it runs as a run with
  // limits does (the host's hook cannot be taken away, LuaJIT's compiler
  // is off).
  bool abortable = false;
};

// Whether `source` is a precompiled chunk, which a run refuses unless its
// `binary` option is true: its first byte is the one by which both
// engines' loaders tell their bytecode (Lua 5.1's "\x1bLua", LuaJIT's
// "\x1bLJ").
inline bool isBinaryChunk(const char* source, size_t length) { return length > 0 && source[0] == '\x1b'; }

// Reads `options` (undefined, or an object) into `out`. Only own
// enumerable string keys are options; an undefined value is no option.
// The `args` array's value is handed back in `*args` (null without it),
// for readArguments. With `signal` (runAsync), the `signal` option, an
// AbortSignal, is handed back there (null without it); without, it is an
// unknown option. Throws a TypeError naming an unknown option or one of
// the wrong type, and a RangeError naming one out of its range.
void readRunOptions(napi_env env, napi_value options, RunOptions& out, napi_value* args,
                    napi_value* signal = nullptr);
