/*
 * LogCapture adds a StreamHandler of its own to a logger; the handler writes into an ostream whose
 * buffer is a SharedText. Each write arrives through xsputn or overflow, which strip colour codes,
 * append under a mutex and wake waiters on a condition variable. The readers take a copy of the
 * text under the same lock, and waitFor blocks until a needle has appeared often enough. The
 * destructor removes only this handler, matched by pointer.
 */
#include "test_support/log_capture.hpp"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace test_support {
namespace {

// Drops the colour codes ("ESC [ digits m") the formatter puts around the
// prefix and the level tag. Removing them here, rather than switching colours
// off through the environment, keeps the capture from writing the environment
// while another thread formats records.
std::string withoutColourCodes(const char* data, std::size_t size) {
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < size; ++i) {
    // For example, "\x1b[31mERR" becomes "ERR", and "\x1b[m" with no digits is also dropped. A
    // sequence split across two writes stays in the text.
    if (data[i] == '\x1b' && i + 1 < size && data[i + 1] == '[') {
      std::size_t end = i + 2;
      while (end < size && std::isdigit(static_cast<unsigned char>(data[end]))) ++end;
      if (end < size && data[end] == 'm') {
        // Jumps to the 'm'; the loop's ++i then steps past it.
        i = end;
        continue;
      }
    }
    out += data[i];
  }
  return out;
}

}  // namespace

LogCapture::LogCapture(Form form) : LogCapture(utils_base::logger.get(), form) {}

// stream_ gets &text_ as its buffer; text_ is declared before stream_, so it is built first.
LogCapture::LogCapture(utils_base::Logger& target, Form form) : target_(target), stream_(&text_) {
  handler_ = std::make_shared<utils_base::StreamHandler>(stream_);
  // NOTSET lets this handler take every record the logger passes on; the logger's own level still
  // filters.
  handler_->level = utils_base::NOTSET;
  if (form == Form::formattedLines) {
    handler_->formatter = std::make_unique<utils_base::_MyFormatter>("%m%d %H:%M:%S");
  }
  target_.handlers.push_back(handler_);
}

LogCapture::~LogCapture() { std::erase(target_.handlers, handler_); }

std::string LogCapture::text() const { return text_.get(); }

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  std::istringstream in(text());
  // getline drops each '\n'; a last line without one is still returned.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::size_t LogCapture::count(const std::string& line) const {
  const auto all = lines();
  return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
}

// Depends on the formatter's " ERR " level tag, so with messagesOnly this stays false.
bool LogCapture::hasErrorRecord() const { return text().find(" ERR ") != std::string::npos; }

void LogCapture::clear() { text_.clear(); }

bool LogCapture::waitFor(const std::string& needle, std::chrono::milliseconds limit, int times) {
  return text_.waitFor(needle, times, limit);
}

std::string LogCapture::SharedText::get() const {
  std::lock_guard lock(mutex_);
  return text_;
}

void LogCapture::SharedText::clear() {
  std::lock_guard lock(mutex_);
  text_.clear();
}

bool LogCapture::SharedText::waitFor(const std::string& needle, int times, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The predicate is checked before any waiting, so text written earlier counts at once.
  return changed_.wait_for(lock, limit, [&] {
    int found = 0;
    // Counts occurrences that do not overlap: in "aaa" the needle "aa" is found once.
    for (auto at = text_.find(needle); at != std::string::npos; at = text_.find(needle, at + needle.size())) {
      if (++found == times) return true;
    }
    return false;
  });
}

std::streamsize LogCapture::SharedText::xsputn(const char* data, std::streamsize size) {
  // Colour codes are stripped before the lock is taken, so the lock is held only for the append.
  std::string plain = withoutColourCodes(data, static_cast<std::size_t>(size));
  std::lock_guard lock(mutex_);
  text_ += plain;
  changed_.notify_all();
  // Reports the full size even when stripping stored fewer characters, so the stream never sees a
  // failed write.
  return size;
}

LogCapture::SharedText::int_type LogCapture::SharedText::overflow(int_type c) {
  // An eof argument stores nothing; not_eof reports success.
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char one = traits_type::to_char_type(c);
  xsputn(&one, 1);
  return c;
}

}  // namespace test_support
