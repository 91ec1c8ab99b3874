#include "context/page_link.h"

#include <chrono>
#include <new>
#include <utility>

struct PageLink::Call {
  enum State { kQueued, kRunning, kDone } state = kQueued;
};

namespace {

bool stopped(const std::atomic<int>* stop) {
  return stop != nullptr && stop->load(std::memory_order_acquire) != 0;
}

}  // namespace

std::shared_ptr<PageLink> PageLink::create(napi_env env) noexcept {
  std::shared_ptr<PageLink>* holder = nullptr;
  try {
    std::shared_ptr<PageLink> link(new PageLink());
    // The thread-safe function's share, let go by its finalizer.
    holder = new std::shared_ptr<PageLink>(link);
    napi_value name;
    if (napi_create_string_latin1(env, "vimbrel.runAsync", NAPI_AUTO_LENGTH, &name) != napi_ok ||
        napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, holder, finalize, link.get(),
                                        drain, &link->tsfn_) != napi_ok) {
      delete holder;
      return nullptr;
    }
    napi_unref_threadsafe_function(env, link->tsfn_);
    return link;
  } catch (...) {
    delete holder;
    return nullptr;
  }
}

PageLink::~PageLink() = default;

bool PageLink::enqueue(Entry entry, bool urgent) {
  queue_.push_back(std::move(entry));
  if (scheduled_) return true;
  if (!urgent && std::chrono::steady_clock::now() - lastWake_ < kWakeGap) {
    unannounced_.store(true, std::memory_order_relaxed);
    return true;
  }
  return wakePage();
}

bool PageLink::wakePage() {
  scheduled_ = true;
  unannounced_.store(false, std::memory_order_relaxed);
  lastWake_ = std::chrono::steady_clock::now();
  if (napi_call_threadsafe_function(tsfn_, nullptr, napi_tsfn_nonblocking) == napi_ok) return true;
  // The thread-safe function is closing: the environment is going.
  endLocked();
  return false;
}

bool PageLink::post(Task task, const std::atomic<int>* stop, bool urgent) noexcept {
  try {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!ended_ && queue_.size() >= kMaxQueued) {
      if (stopped(stop)) return false;
      // The queue is full: the page must come for it now.
      if (!scheduled_ && !wakePage()) return false;
      changed_.wait(lock);
    }
    if (ended_) return false;
    return enqueue(Entry{std::move(task), nullptr}, urgent);
  } catch (...) {
    return false;
  }
}

void PageLink::flush() noexcept {
  if (!unannounced_.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ended_ && !scheduled_ && !queue_.empty()) wakePage();
}

bool PageLink::call(Task task, const std::atomic<int>* stop) noexcept {
  try {
    Call call;
    std::unique_lock<std::mutex> lock(mutex_);
    if (ended_ || stopped(stop) || !enqueue(Entry{std::move(task), &call}, true)) return false;
    while (call.state != Call::kDone) {
      if (call.state == Call::kQueued && (ended_ || stopped(stop))) {
        // Not begun: taken back out of the queue (an ended link has
        // dropped it already), so that the page never runs it.
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
          if (it->call == &call) {
            queue_.erase(it);
            break;
          }
        }
        return false;
      }
      changed_.wait(lock);
    }
    return true;
  } catch (...) {
    return false;
  }
}

void PageLink::wake() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  changed_.notify_all();
}

void PageLink::drain(napi_env env, napi_value, void* context, void*) {
  // A null environment: the thread-safe function is being torn down, and
  // the tasks are dropped with the link.
  if (env == nullptr) return;
  auto* link = static_cast<PageLink*>(context);
  // Tasks that come while these run are run too, so that a chunk that
  // sends steadily costs one wake-up of the page for many messages; but
  // for at most kDrainSlice, after which the page's own timers and I/O get
  // their turn before a fresh wake-up.
  const auto until = std::chrono::steady_clock::now() + kDrainSlice;
  std::unique_lock<std::mutex> lock(link->mutex_);
  for (unsigned n = 1; !link->ended_ && !link->queue_.empty(); ++n) {
    Entry entry = std::move(link->queue_.front());
    link->queue_.pop_front();
    if (entry.call != nullptr) entry.call->state = Call::kRunning;
    link->changed_.notify_all();  // room for a waiting post
    lock.unlock();
    entry.task(env);
    lock.lock();
    if (entry.call != nullptr) {
      entry.call->state = Call::kDone;
      link->changed_.notify_all();
    }
    if (n % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
  }
  if (link->ended_ || link->queue_.empty()) {
    link->scheduled_ = false;
    link->unannounced_.store(false, std::memory_order_relaxed);
  } else {
    link->wakePage();
  }
}

void PageLink::finalize(napi_env, void* data, void*) {
  auto* holder = static_cast<std::shared_ptr<PageLink>*>(data);
  {
    PageLink& link = **holder;
    std::lock_guard<std::mutex> lock(link.mutex_);
    // Released by Node-API itself: not to be released again.
    link.tsfn_ = nullptr;
    link.endLocked();
  }
  delete holder;
}

void PageLink::endLocked() {
  ended_ = true;
  queue_.clear();
  if (tsfn_ != nullptr) {
    napi_release_threadsafe_function(tsfn_, napi_tsfn_abort);
    tsfn_ = nullptr;
  }
  changed_.notify_all();
}

void PageLink::end() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  endLocked();
}

void PageLink::keepAlive(napi_env env, bool alive) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ended_ || tsfn_ == nullptr || alive == alive_) return;
  alive_ = alive;
  if (alive) {
    napi_ref_threadsafe_function(env, tsfn_);
  } else {
    napi_unref_threadsafe_function(env, tsfn_);
  }
}
