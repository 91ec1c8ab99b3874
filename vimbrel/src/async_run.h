// An object's asynchronous runs (runAsync): the thread of the add-on's on
// which their chunks execute, the way back to the page's thread, and the
// runs waiting their turn.
//
// Each object that has had a runAsync gets one thread of its own, parked
// while the object has no run in flight and ended when the object is freed
// or collected, or when its environment ends. One thread per object, rather
// than Node's pool or a pool of the add-on's: an object's runs take turns
// anyway (one Lua state), a thread's stack is measured once for all of its
// object's runs, and a run that waits (for the script lock, or for its
// page's thread to answer _luajs) holds up no one's work but its own
// object's, where on Node's pool four such runs would stall every file
// system call and DNS lookup of the process.
//
// How a run moves: runAsync (page's thread) reads its source and options,
// queues it and, when no other run of the object is in flight, hands it to
// the thread; the thread waits for the script lock, runs the chunk and posts
// its end to the page's thread through the object's PageLink, behind every
// output message and _luajs call of the run; there (page's thread) the
// result is converted from the Lua stack, the promise settled, and the next
// queued run handed over. See LuaObject's runAsync members.
#pragma once

#include <napi.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "context/page_link.h"
#include "context/script_context.h"
#include "run/arguments.h"
#include "run/lua_error.h"
#include "run/options.h"

// One runAsync call, from the call until its promise settles: what run's
// phases take and give (lua_object.h), read on the page's thread before
// the run is queued.
struct AsyncRun {
  // The key of its abort listener (see AddonData::abortable).
  uintptr_t id = 0;
  napi_deferred deferred = nullptr;
  std::string source;
  RunOptions options;
  ArgumentTree args;
  bool hasArgs = false;
  // What the chunk's bridge functions act for (its output's destination),
  // with the link to the page's thread; fixed when the run is queued.
  RunningChunk chunk;
  // The `signal` option and the abort listener added to it, or null.
  napi_ref signal = nullptr;
  napi_ref listener = nullptr;
  // Set (StopReason) on the page's thread, read by the run's thread.
  std::atomic<int> stop{kGoOn};

  // What the run's thread found, read on the page's thread once the run's
  // end has been posted: the stack height before the chunk, what execute
  // gave, and whether the thread's native stack was too short to run.
  int mark = 0;
  RunOutcome outcome;
  bool noStack = false;
};

// The thread of one object's runs, and its link to the page's thread.
class AsyncRuns {
 public:
  // Starts the thread. Throws std::system_error when it cannot.
  AsyncRuns(napi_env env, std::shared_ptr<PageLink> link);
  // Ends the thread (its run, if any, must have been told to stop).
  ~AsyncRuns();
  AsyncRuns(const AsyncRuns&) = delete;
  AsyncRuns& operator=(const AsyncRuns&) = delete;

  // Hands `work` to the thread, which is idle.
  void submit(std::function<void()> work);
  // Ends the thread, once its work in hand (if any) is done.
  void join();
  // Whether runs are queued or in flight.
  bool pending() const { return current != nullptr || !queued.empty(); }

  // The page's environment, and the way to its thread.
  napi_env env;
  std::shared_ptr<PageLink> link;
  // The run in flight, and the runs waiting their turn in call order.
  std::unique_ptr<AsyncRun> current;
  std::deque<std::unique_ptr<AsyncRun>> queued;
  // The end of the thread's native stack, looked up by its first run.
  uintptr_t stackEnd = 0;
  bool stackLookedUp = false;

 private:
  void loop();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> work_;
  bool quit_ = false;
  // Last: it starts once the rest is made.
  std::thread thread_;
};
