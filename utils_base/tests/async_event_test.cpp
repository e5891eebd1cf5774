#include "utils_base/async_event.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace asio = boost::asio;
using utils_base::AsyncEvent;

TEST(AsyncEvent, NotifyWakesEveryWaiterAndIsNotKept) {
  asio::io_context context;
  AsyncEvent event(context.get_executor());
  event.notify();  // no one waits: lost
  // Runs what is ready; restarts the context, which stops whenever it runs out of work.
  auto settle = [&] {
    context.restart();
    context.poll();
  };
  int woken = 0;
  auto waiter = [&]() -> asio::awaitable<void> {
    co_await event.wait();
    ++woken;
  };
  asio::co_spawn(context, waiter(), asio::detached);
  asio::co_spawn(context, waiter(), asio::detached);
  settle();
  EXPECT_EQ(woken, 0);
  event.notify();
  settle();
  EXPECT_EQ(woken, 2);

  asio::co_spawn(context, waiter(), asio::detached);
  settle();
  EXPECT_EQ(woken, 2) << "a new wait needs a new notify";
  event.notify();
  settle();
  EXPECT_EQ(woken, 3);
}
