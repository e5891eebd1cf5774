/*
 * Sorts the exception being handled into a rethrown cancellation or a logged failure.
 */
#include "utils_base/cancellation.hpp"

#include <exception>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "utils_base/logger.hpp"
#include "utils_base/text_utils.hpp"

namespace utils_base {

void logUnlessCancelled() {
  try {
    // Rethrows the exception being handled so the catch clauses below can sort it; outside a
    // handler, a bare throw calls std::terminate.
    throw;
  } catch (const boost::system::system_error& error) {
    // A Boost error other than operation_aborted is logged like any std::exception. Exceptions not
    // derived from std::exception pass through unchanged.
    if (error.code() == boost::asio::error::operation_aborted) throw;
    logger.exception(shortenText(error.what(), kLogTextBytes));
  } catch (const std::exception& error) {
    logger.exception(shortenText(error.what(), kLogTextBytes));
  }
}

}  // namespace utils_base
