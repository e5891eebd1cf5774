/*
 * Checks that runEventLoop survives a handler that throws std::bad_alloc and keeps running the
 * handlers after it, logging one message for the lost work. Any other exception ends the run and
 * reaches the caller.
 */
#include "utils_base/event_loop.hpp"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "test_support/log_capture.hpp"

namespace asio = boost::asio;

TEST(EventLoop, OutOfMemoryInAHandlerEndsOnlyThatHandler) {
  asio::io_context context;
  test_support::LogCapture capture(test_support::LogCapture::Form::messagesOnly);
  std::vector<int> ran;
  asio::post(context, [&] { ran.push_back(1); });
  asio::post(context, [] { throw std::bad_alloc(); });
  asio::post(context, [&] { ran.push_back(3); });
  // The handlers run in the order they were posted, so the throwing one sits between the two that
  // record 1 and 3.
  utils_base::runEventLoop(context);
  EXPECT_EQ(ran, (std::vector<int>{1, 3}));
  EXPECT_EQ(capture.count("out of memory in an event handler: its work was dropped"), 1u);

  // Any other failure ends the run, as it always did.
  context.restart();
  asio::post(context, [] { throw std::runtime_error("a fault of the program"); });
  asio::post(context, [&] { ran.push_back(5); });
  EXPECT_THROW(utils_base::runEventLoop(context), std::runtime_error);
  // 5 is never recorded, because the runtime_error ended the run before the handler posted after
  // it.
  EXPECT_EQ(ran, (std::vector<int>{1, 3}));
}
