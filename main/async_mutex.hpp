#pragma once
// A lock for coroutines on one io_context: `co_await mutex.lock()` waits
// without blocking the loop and yields a guard that unlocks when it goes.
// Waiters are served in the order they came; a waiter whose coroutine is
// destroyed while it waits is skipped, so the lock is never handed to no one.
#include <deque>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "utils_base/async_event.hpp"

namespace kiv_daemon {

class AsyncMutex {
 public:
  class Guard {
   public:
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (mutex_) mutex_->unlock();
    }

   private:
    AsyncMutex* mutex_;
  };

  boost::asio::awaitable<Guard> lock() {
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
    auto turn = std::make_shared<utils_base::AsyncEvent>(co_await boost::asio::this_coro::executor);
    waiters_.push_back(turn);
    // unlock() notifies the waiter it hands the lock to.
    co_await turn->wait();
    co_return Guard(this);
  }

  bool locked() const { return locked_; }

 private:
  void unlock() {
    while (!waiters_.empty()) {
      std::shared_ptr<utils_base::AsyncEvent> next = waiters_.front().lock();
      waiters_.pop_front();
      if (next) {
        next->notify();  // the lock passes on: `locked_` stays true
        return;
      }
    }
    locked_ = false;
  }

  bool locked_ = false;
  std::deque<std::weak_ptr<utils_base::AsyncEvent>> waiters_;
};

}  // namespace kiv_daemon
