#pragma once
// The process-wide logger and the functions that configure loggers and levels.
//
// Loggers form a dotted hierarchy under the root logger (name ""). A record is
// made when its level reaches the logger's effective level, then offered to the
// logger's handlers and, while `propagate` is on, to each ancestor's handlers.
// A handler writes it when the record's level reaches the handler's level.
//
// `initLogging()` configures `logger` once from __LOGGER_NAME, __LOG_LEVEL and
// __LOG2FILE and throws (LookupError, AssertionError, std::system_error) when
// they are unusable; the program calls it before anything else. Every use of
// `logger` before that call runs it first. All logging runs on one thread.
#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "utils_base/log_formatter.hpp"

namespace utils_base {

inline constexpr int CRITICAL = 50;
inline constexpr int FATAL = CRITICAL;
inline constexpr int ERROR = 40;
inline constexpr int WARNING = 30;
inline constexpr int WARN = WARNING;
inline constexpr int NOTICE = 25;
inline constexpr int INFO = 20;
inline constexpr int DEBUG = 10;
inline constexpr int NOTSET = 0;

// A level as callers give it: none (std::monostate), a number or a name.
using LevelSpec = std::variant<std::monostate, int, std::string>;

class Handler {
 public:
  virtual ~Handler() = default;
  int level = NOTSET;
  std::unique_ptr<_MyFormatter> formatter;

  void handle(const LogRecord& record);
  // Writes from now on to `stream`; the previous stream is neither flushed nor closed.
  void setStream(std::ostream& stream) { stream_ = &stream; }
  std::ostream& stream() const { return *stream_; }

 protected:
  explicit Handler(std::ostream& stream) : stream_(&stream) {}

 private:
  std::ostream* stream_;
};

// Writes each formatted record and a newline, then flushes.
class StreamHandler : public Handler {
 public:
  explicit StreamHandler(std::ostream& stream) : Handler(stream) {}
};

// A StreamHandler on a file opened for appending when the handler is made.
class FileHandler : public StreamHandler {
 public:
  explicit FileHandler(const std::string& path);
  ~FileHandler() override;

 private:
  std::unique_ptr<std::ostream> file_;
};

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const std::string& name() const { return name_; }
  int level = NOTSET;
  bool propagate = true;
  std::vector<std::shared_ptr<Handler>> handlers;

  void setLevel(int newLevel) { level = newLevel; }
  int getEffectiveLevel() const;
  bool isEnabledFor(int lvl) const { return lvl >= getEffectiveLevel(); }
  // The nearest existing ancestor, or nullptr for the root logger.
  Logger* parent() const;

  void log(int lvl, std::string_view msg, std::source_location loc = std::source_location::current());
  void debug(std::string_view msg, std::source_location loc = std::source_location::current()) { log(DEBUG, msg, loc); }
  void info(std::string_view msg, std::source_location loc = std::source_location::current()) { log(INFO, msg, loc); }
  void warning(std::string_view msg, std::source_location loc = std::source_location::current()) { log(WARNING, msg, loc); }
  void error(std::string_view msg, std::source_location loc = std::source_location::current()) { log(ERROR, msg, loc); }
  void critical(std::string_view msg, std::source_location loc = std::source_location::current()) { log(CRITICAL, msg, loc); }
  // ERROR level with the trace of the exception being handled (call it in a catch block).
  void exception(std::string_view msg, std::source_location loc = std::source_location::current());
  // Any level, with the trace of `error` attached.
  void logWithTrace(int lvl, std::string_view msg, const std::exception_ptr& error,
                    std::source_location loc = std::source_location::current());

 private:
  void emit(int lvl, std::string_view msg, std::string trace, const std::source_location& loc);
  std::string name_;
};

// The logging facility's logger of that name (the root logger for ""), made when
// missing; its handlers and settings are left as they are.
Logger& getLoggerByName(const std::string& name);

// Level number for none (environment defaults), a name of the short table, or
// a number 0..50. LookupError names the upper-cased key; AssertionError for a
// number out of range.
int __getLogLevel(const LevelSpec& level);

// Level number of a name of the long table (with WARN and NOTICE).
int convertLevelFromStr(std::string_view levelStr);
// The non-text form: ValueError "invalid level str <value>".
int convertLevelFromStr(int levelValue);

struct GetLoggerOptions {
  // Unset members take the module defaults read from the environment at init.
  std::optional<std::string> name;
  std::optional<LevelSpec> level;
  std::optional<std::string> prefix_format;
  std::optional<std::optional<std::string>> logfilename;
  LevelSpec levelFile = std::string("DEBUG");
};

// Configures the named logger afresh (handlers replaced, never doubled) and
// returns it; with the empty name and a logger configured before, returns that one.
Logger& getLogger(const GetLoggerOptions& options = {});

// Sets the level of each named logger ("a,b" splits at every ","; no trimming).
void setLogLevel(std::string_view modules, const LevelSpec& level);
void setLogLevel(const std::vector<std::string>& modules, const LevelSpec& level);

// Points every handler of `logger` at `stream`.
void redict_logger_output(std::ostream& stream);

// Sets the level of `logger` from the "Level" key of a JSON file
// ("~/.config/jotterix.json" when none or empty).
void checkAndReloadLogConfig(const std::optional<std::string>& configFile = std::nullopt);

// Configures the process-wide logger once; later calls do nothing.
void initLogging();

// The process-wide logger: every subsystem logs through it.
class ProcessLogger {
 public:
  Logger& get();
  Logger* operator->() { return &get(); }
  void debug(std::string_view msg, std::source_location loc = std::source_location::current()) { get().log(DEBUG, msg, loc); }
  void info(std::string_view msg, std::source_location loc = std::source_location::current()) { get().log(INFO, msg, loc); }
  void warning(std::string_view msg, std::source_location loc = std::source_location::current()) { get().log(WARNING, msg, loc); }
  void error(std::string_view msg, std::source_location loc = std::source_location::current()) { get().log(ERROR, msg, loc); }
  void critical(std::string_view msg, std::source_location loc = std::source_location::current()) { get().log(CRITICAL, msg, loc); }
  void log(int lvl, std::string_view msg, std::source_location loc = std::source_location::current()) { get().log(lvl, msg, loc); }
  void exception(std::string_view msg, std::source_location loc = std::source_location::current()) { get().exception(msg, loc); }
  void logWithTrace(int lvl, std::string_view msg, const std::exception_ptr& error,
                    std::source_location loc = std::source_location::current()) { get().logWithTrace(lvl, msg, error, loc); }
};

inline ProcessLogger logger;

}  // namespace utils_base
