#pragma once
// Running the process's one event loop.

namespace boost::asio {
class io_context;
}

namespace utils_base {

// Runs `ioc` until it is stopped or runs out of work. Memory that runs out in
// one handler ends only that handler's work: Asio lets the handler's
// std::bad_alloc out of run(), after which the loop can go on, so it is logged
// and the loop goes on. Any other exception ends the run as it would anyway.
void runEventLoop(boost::asio::io_context& ioc);

}  // namespace utils_base
