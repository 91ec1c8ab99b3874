#include "context/page_link.h"

#include <new>
#include <utility>

struct PageLink::Call {
  enum State { kQueued, kRunning, kDone } state = kQueued;
};

namespace {

bool stopped(const std::atomic<int>* stop) { return stop != nullptr && stop->load(std::memory_order_acquire) != 0; }

}  // namespace

std::shared_ptr<PageLink> PageLink::create(napi_env env) noexcept {
  std::shared_ptr<PageLink>* holder = nullptr;
  try {
    std::shared_ptr<PageLink> link(new PageLink());
    // The thread-safe function's share, let go by its finalizer.
    holder = new std::shared_ptr<PageLink>(link);
    napi_value name;
    if (napi_create_string_latin1(env, "vimbrel.runAsync", NAPI_AUTO_LENGTH, &name) != napi_ok ||
        napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, holder, finalize, link.get(), drain,
                                        &link->tsfn_) != napi_ok) {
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

bool PageLink::enqueue(std::unique_lock<std::mutex>&, Entry entry) {
  queue_.push_back(std::move(entry));
  if (scheduled_) return true;
  scheduled_ = true;
  if (napi_call_threadsafe_function(tsfn_, nullptr, napi_tsfn_nonblocking) == napi_ok) return true;
  // The thread-safe function is closing: the environment is going.
  endLocked();
  return false;
}

bool PageLink::post(Task task, const std::atomic<int>* stop) noexcept {
  try {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!ended_ && queue_.size() >= kMaxQueued) {
      if (stopped(stop)) return false;
      changed_.wait(lock);
    }
    if (ended_) return false;
    return enqueue(lock, Entry{std::move(task), nullptr});
  } catch (...) {
    return false;
  }
}

bool PageLink::call(Task task, const std::atomic<int>* stop) noexcept {
  try {
    Call call;
    std::unique_lock<std::mutex> lock(mutex_);
    if (ended_ || stopped(stop) || !enqueue(lock, Entry{std::move(task), &call})) return false;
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
  std::unique_lock<std::mutex> lock(link->mutex_);
  for (size_t n = link->queue_.size(); n > 0 && !link->ended_ && !link->queue_.empty(); --n) {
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
  }
  if (link->ended_ || link->queue_.empty()) {
    link->scheduled_ = false;
  } else if (napi_call_threadsafe_function(link->tsfn_, nullptr, napi_tsfn_nonblocking) != napi_ok) {
    link->endLocked();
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
