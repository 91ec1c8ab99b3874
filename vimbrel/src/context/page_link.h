// The way from a thread of the add-on's, where an asynchronous run's chunk
// executes, back to its page's thread (the JavaScript thread of the
// environment that asked for the run). Node-API may be called on the page's
// thread only, so whatever a chunk's bridge functions do in JavaScript (send
// an output message, evaluate _luajs code) and the end of the run are handed
// over as tasks, which run on the page's thread one after another in the
// order they were posted. A thread-safe function wakes the page's thread;
// the tasks wait in the link's own queue, so one wake-up runs a whole batch.
//
// A link ends when its environment goes, told either by the environment's
// clean-up (end()) or by the thread-safe function's finalizer, whichever
// comes first: from then on nothing is posted, every waiting thread wakes,
// and the tasks still queued are dropped without running, so nothing calls
// into an environment that is gone. The link is shared (std::shared_ptr)
// between its owner, the chunk's thread and the thread-safe function, and
// lives until the last of them lets go.
//
// Every wait here also ends when the caller's `stop` flag (the run's) turns
// nonzero, once wake() has been called after setting it.
//
// Posted tasks (output) wake the page at most once a kWakeGap: one that
// comes sooner after the last wake-up waits in the queue, unannounced, for
// the next task that wakes the page, for flush() (which the termination
// hook calls every few thousand instructions) or for the run's end. So a
// chunk that sends thousands of messages costs the page a few wake-ups, not
// one each. A call() (_luajs) wakes the page at once.
#pragma once

#include <node_api.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class PageLink {
 public:
  // A task runs on the page's thread, with its environment. It must not
  // throw, and must leave no JavaScript exception pending.
  using Task = std::function<void(napi_env)>;

  // Makes a link to env's thread, on that thread. Null when Node-API
  // refuses. The link does not keep the event loop alive until keepAlive.
  static std::shared_ptr<PageLink> create(napi_env env) noexcept;
  ~PageLink();
  PageLink(const PageLink&) = delete;
  PageLink& operator=(const PageLink&) = delete;

  // On the chunk's thread: queues `task`. While kMaxQueued tasks wait
  // already, it first waits until the page has taken some (so that a chunk
  // that sends faster than the page takes cannot fill memory). Returns false,
  // the task dropped, when the link has ended or `stop` was set meanwhile.
  bool post(Task task, const std::atomic<int>* stop, bool urgent = false) noexcept;
  // On the chunk's thread: runs `task` on the page's thread and waits until
  // it has run. Returns false when it did not run: the link ended, or `stop`
  // was set before the page took it (a task the page has begun is waited
  // for).
  bool call(Task task, const std::atomic<int>* stop) noexcept;
  // Wakes every thread that waits in post or call, to look at its stop flag.
  void wake() noexcept;
  // On the chunk's thread: wakes the page for the tasks that wait
  // unannounced, if any. Cheap when there are none.
  void flush() noexcept;

  // On the page's thread: whether the link keeps its event loop alive.
  void keepAlive(napi_env env, bool alive) noexcept;
  // On the page's thread: ends the link (see above).
  void end() noexcept;

  // How many tasks may wait before post waits for the page.
  static constexpr size_t kMaxQueued = 1024;
  // How long one wake-up of the page runs tasks at most, and the least time
  // between two wake-ups for posted tasks.
  static constexpr std::chrono::microseconds kDrainSlice{1000};
  static constexpr std::chrono::microseconds kWakeGap{1000};

 private:
  PageLink() = default;
  struct Call;
  struct Entry {
    Task task;
    Call* call;  // the waiting caller of a call(), or null for a post()
  };
  // Queues an entry and wakes the page (at once when `urgent`); false when
  // the link has ended. Called with mutex_ held.
  bool enqueue(Entry entry, bool urgent);
  // Wakes the page for the queued tasks; false when the link has ended.
  // Called with mutex_ held.
  bool wakePage();
  // The thread-safe function's call-back: runs the tasks queued when it
  // starts (later ones get a wake-up of their own, so that the page's own
  // timers and I/O keep their turns).
  static void drain(napi_env env, napi_value, void* context, void*);
  static void finalize(napi_env, void* data, void*);
  // Marks the link ended and drops its queue. Called with mutex_ held.
  void endLocked();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Entry> queue_;
  napi_threadsafe_function tsfn_ = nullptr;
  // Whether the page has been woken for the tasks queued; whether tasks
  // wait unannounced (read without the lock by flush); the last wake-up.
  bool scheduled_ = false;
  std::atomic<bool> unannounced_{false};
  std::chrono::steady_clock::time_point lastWake_{};
  bool ended_ = false;
  // Whether the thread-safe function is referenced (keeps the loop alive).
  bool alive_ = false;
};
