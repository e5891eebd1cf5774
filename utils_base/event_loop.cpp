#include "utils_base/event_loop.hpp"

#include <new>

#include <boost/asio/io_context.hpp>

#include "utils_base/logger.hpp"

namespace utils_base {

void runEventLoop(boost::asio::io_context& ioc) {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::bad_alloc&) {
      try {
        logger.error("out of memory in an event handler: its work was dropped");
      } catch (...) {
        // Not even the line could be written; the loop goes on all the same.
      }
    }
  }
}

}  // namespace utils_base
