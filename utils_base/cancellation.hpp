#pragma once
// Telling a cancelled wait from a failure.

namespace utils_base {

// For use inside a catch block of a coroutine that reports its own failures:
// rethrows the exception being handled when it is a cancellation (a Boost
// system error operation_aborted), which ends the caller's work and is no
// failure; logs any other error at error level with its trace, its text as the
// message, bounded as in the trace.
void logUnlessCancelled();

}  // namespace utils_base
