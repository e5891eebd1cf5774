#pragma once
// Collects the records a logger writes while the capture lives, through a
// handler of its own that is removed again at the end: the logger's level, its
// other handlers and the environment stay as they were. Safe to read from the
// test thread while an event loop on another thread writes.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "utils_base/logger.hpp"

namespace test_support {

class LogCapture {
 public:
  enum class Form {
    // Each record as the process's formatter writes it (prefix, level tag,
    // message, trace of an error), without colours.
    formattedLines,
    // The bare message of each record.
    messagesOnly,
  };

  // Captures the process-wide logger (and the loggers that pass records on to it).
  explicit LogCapture(Form form = Form::formattedLines);
  explicit LogCapture(utils_base::Logger& target, Form form = Form::formattedLines);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const;
  std::vector<std::string> lines() const;
  // How many captured lines are exactly `line`.
  std::size_t count(const std::string& line) const;
  // True when a record at error level or above was written (formatted lines only).
  bool hasErrorRecord() const;
  void clear();
  // True once `needle` has been written `times` times; false when `limit` passes first.
  bool waitFor(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(60), int times = 1);

 private:
  // A stream buffer that many threads may write to while one reads.
  class SharedText : public std::streambuf {
   public:
    std::string get() const;
    void clear();
    bool waitFor(const std::string& needle, int times, std::chrono::milliseconds limit);

   protected:
    std::streamsize xsputn(const char* data, std::streamsize size) override;
    int_type overflow(int_type c) override;

   private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string text_;
  };

  utils_base::Logger& target_;
  SharedText text_;
  std::ostream stream_;
  std::shared_ptr<utils_base::Handler> handler_;
};

}  // namespace test_support
