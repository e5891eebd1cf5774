#pragma once
// Collects what the process-wide logger writes, at debug level and without
// colours, for the duration of a test.
#include <sstream>
#include <string>

namespace kiv_daemon::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const { return stream_.str(); }
  // True when a record at error level was written.
  bool hasErrorRecord() const;
  void clear() { stream_.str({}); }

 private:
  std::ostringstream stream_;
};

}  // namespace kiv_daemon::testing
