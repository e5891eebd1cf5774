#pragma once
// A wake-up call for coroutines on one executor: `co_await event.wait()`
// suspends until notify(). Nothing is remembered: a notify() while no one
// waits is lost, so a waiter checks its condition before it waits, with no
// suspension between the check and the wait.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace utils_base {

class AsyncEvent {
 public:
  explicit AsyncEvent(const boost::asio::any_io_executor& executor)
      : timer_(executor, boost::asio::steady_timer::time_point::max()) {}

  // Resumes on the next notify() (or when the waiting coroutine's wait is
  // cancelled); its result holds the timer's error and can be ignored.
  auto wait() {
    // The timer never expires, so only cancel() ends a wait. Setting the
    // expiry again would cancel the waits already pending.
    return timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  // Wakes every coroutine waiting now.
  void notify() { timer_.cancel(); }

 private:
  boost::asio::steady_timer timer_;
};

}  // namespace utils_base
