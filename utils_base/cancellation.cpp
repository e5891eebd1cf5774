#include "utils_base/cancellation.hpp"

#include <exception>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "utils_base/logger.hpp"

namespace utils_base {

void logUnlessCancelled() {
  try {
    throw;
  } catch (const boost::system::system_error& error) {
    if (error.code() == boost::asio::error::operation_aborted) throw;
    logger.exception(error.what());
  } catch (const std::exception& error) {
    logger.exception(error.what());
  }
}

}  // namespace utils_base
