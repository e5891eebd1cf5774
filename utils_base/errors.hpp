#pragma once
// The error kinds the system tells apart. Callers catch exactly the kind they
// handle; everything else passes through.
#include <stdexcept>
#include <string>
#include <system_error>

namespace utils_base {

// A name, key, path, reference or template that was not found.
class LookupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value of the right type but an unusable content.
class ValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A file that does not exist (the configuration loader's own kind; the
// operating system's own not-found errors are std::system_error with ENOENT).
class FileNotFoundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An operation that a subclass must supply.
class NotImplementedError : public std::logic_error {
 public:
  NotImplementedError() : std::logic_error("") {}
  using std::logic_error::logic_error;
};

// A failed precondition or range check (carries no text where none is given).
class AssertionError : public std::logic_error {
 public:
  AssertionError() : std::logic_error("") {}
  using std::logic_error::logic_error;
};

// A failure at run time that fits no other kind (a failed command, say).
class RuntimeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws the operating system's error for errno, naming what failed.
[[noreturn]] inline void throwSystemError(const std::string& what, int err = errno) {
  throw std::system_error(err, std::generic_category(), what);
}

// The type and text of the exception being handled, with its nested causes,
// one per line: the trace that `logger.exception` attaches to a record. Each
// text shows at most kLogTextBytes (see shortenText).
std::string describeCurrentException();
std::string describeException(const std::exception_ptr& error);

}  // namespace utils_base
