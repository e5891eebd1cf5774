/*
 * Tests AsyncMutex on one io_context. Holders must enter one at a time in the order they arrived.
 * A waiter whose coroutine frame is destroyed while queued must not leave the mutex locked.
 */
#include "main/async_mutex.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>

namespace asio = boost::asio;
using kiv_daemon::AsyncMutex;

namespace {

asio::awaitable<void> pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

TEST(AsyncMutex, HoldersFollowEachOtherInArrivalOrder) {
  asio::io_context io;
  AsyncMutex mutex;
  std::string trace;
  // a, b and c are spawned in that order. Each holds the lock across a 20 ms pause, so "aabbcc"
  // shows no other holder entered during a pause.
  for (char name : std::string("abc")) {
    asio::co_spawn(io, [&, name]() -> asio::awaitable<void> {
      AsyncMutex::Guard guard = co_await mutex.lock();
      trace += name;
      co_await pause(std::chrono::milliseconds(20));
      trace += name;
    }, asio::detached);
  }
  io.run();
  EXPECT_EQ(trace, "aabbcc");
  EXPECT_FALSE(mutex.locked());
}

// The mutex outlives the inner io_context, so destroying the inner loop's frames must release both
// the holder's guard and the queued waiter.
TEST(AsyncMutex, AWaiterThatIsGoneDoesNotKeepTheLock) {
  AsyncMutex mutex;
  {
    asio::io_context io;
    bool holding = false, waiting = false, served = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      AsyncMutex::Guard guard = co_await mutex.lock();
      holding = true;
      co_await pause(std::chrono::hours(1));
    }, asio::detached);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      waiting = true;
      AsyncMutex::Guard guard = co_await mutex.lock();  // waits, then goes with the loop
      served = true;
    }, asio::detached);
    io.poll();  // runs both up to their waits, however slow the machine
    ASSERT_TRUE(holding && waiting);
    ASSERT_FALSE(served);
  }  // both coroutine frames are destroyed here
  // A fresh loop: if the destroyed waiter still held the lock, this lock() would never complete.
  asio::io_context io;
  bool got = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    AsyncMutex::Guard guard = co_await mutex.lock();
    got = true;
  }, asio::detached);
  io.run_for(std::chrono::seconds(60));  // returns once the coroutine is done; a lock never freed would hang
  EXPECT_TRUE(got);
}
