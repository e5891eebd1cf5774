/*
 * Implements a dotted hierarchy of named loggers held in one registry, the conversion of level
 * names and numbers, and the setup of the process-wide logger. A record starts in Logger::log,
 * which checks the effective level. Logger::emit then hands the record up the parent chain, and
 * each handler filters by its own level before writing. getLogger replaces a logger's handlers
 * with a console handler, plus a file handler when a file name is given, and remembers that logger
 * as the default. initLogging copies the environment into the module defaults once and configures
 * processLogger; ProcessLogger::get triggers that setup on first use. setLogLevel and
 * checkAndReloadLogConfig change levels afterwards.
 */
#include "utils_base/logger.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>

#include <nlohmann/json.hpp>

#include "utils_base/environment.hpp"
#include "utils_base/errors.hpp"
#include "utils_base/file_utils.hpp"

namespace utils_base {
namespace {

// The logging facility's registry of named loggers; the root logger is "".
std::map<std::string, std::unique_ptr<Logger>, std::less<>>& registry() {
  // Function-local static, so it is built on first call whatever the order of static
  // initialisation. Loggers are owned through unique_ptr, so their addresses stay fixed as the map
  // grows. std::less<> lets parent() look up a string_view without copying it.
  static std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
  return loggers;
}

// Module defaults, read once from the environment by initLogging.
struct ModuleDefaults {
  std::string name;
  std::string level = "INFO";
  std::optional<std::string> logfilename;
};

// getLogger reads these for every option left unset; until initLogging runs, the name is "" (root)
// and the level is "INFO".
ModuleDefaults& moduleDefaults() {
  static ModuleDefaults defaults;
  return defaults;
}

// The last logger getLogger configured; a later getLogger with an empty name returns it untouched.
Logger* __default_logger = nullptr;

// A JSON value written the way the rest of the system prints values: None,
// True and False for the literals, texts in quotes inside containers only.
std::string valueTextForm(const nlohmann::json& value, int depth = 0) {
  bool nested = depth > 0;
  // The JSON parser nests without bound; printing must not.
  if (depth > 256) throw ValueError("log level value nests deeper than 256 levels");
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "None";
    case nlohmann::json::value_t::boolean: return value.get<bool>() ? "True" : "False";
    case nlohmann::json::value_t::string: {
      const std::string& text = value.get_ref<const std::string&>();
      if (!nested) return text;
      // Double quotes only when the text has a single quote and no double quote, so it's becomes
      // "it's" and a"b becomes 'a"b'. The backslash and the chosen quote get a backslash before
      // them.
      char quote = text.find('\'') != std::string::npos && text.find('"') == std::string::npos ? '"' : '\'';
      std::string out(1, quote);
      for (char c : text) {
        if (c == '\\' || c == quote) out += '\\';
        out += c;
      }
      return out + quote;
    }
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      // A size above 1 means an item already follows the bracket, so [1,"a",null] prints as [1,
      // 'a', None].
      for (const auto& item : value) out += (out.size() > 1 ? ", " : "") + valueTextForm(item, depth + 1);
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "{";
      for (const auto& [k, v] : value.items())
        out += (out.size() > 1 ? ", " : "") + valueTextForm(k, depth + 1) + ": " + valueTextForm(v, depth + 1);
      return out + "}";
    }
    // Numbers keep their JSON text, for example 3.5 prints as 3.5.
    default: return value.dump();
  }
}
// Set once by initLogging; while it is non-null, later initLogging calls return at once.
Logger* processLogger = nullptr;

std::string upper(std::string_view text) {
  std::string out(text);
  // Passing each char as unsigned char keeps std::toupper defined for bytes above 127.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

std::string baseName(const char* path) {
  std::string_view p(path);
  size_t slash = p.rfind('/');
  // "src/a.cpp" gives "a.cpp"; a path without a slash is returned whole.
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// Python's KeyError text: the key in quotes.
[[noreturn]] void throwKeyError(const std::string& key) { throw LookupError("'" + key + "'"); }

// The level names the logging facility itself knows (no NOTICE).
int facilityLevel(const LevelSpec& level) {
  // Numbers pass unchecked. Names must match exactly, with no upper-casing, and the empty
  // alternative throws the ValueError below.
  if (const int* number = std::get_if<int>(&level)) return *number;
  if (const std::string* name = std::get_if<std::string>(&level)) {
    static const std::map<std::string, int, std::less<>> names{
        {"CRITICAL", CRITICAL}, {"FATAL", FATAL}, {"ERROR", ERROR}, {"WARN", WARN},
        {"WARNING", WARNING},   {"INFO", INFO},   {"DEBUG", DEBUG}, {"NOTSET", NOTSET}};
    auto it = names.find(*name);
    if (it == names.end()) throw ValueError("Unknown level: '" + *name + "'");
    return it->second;
  }
  throw ValueError("Level not an integer or a valid string: None");
}

bool isDarwin() {
  struct utsname info {};
  // A failing uname counts as not Darwin.
  return uname(&info) == 0 && std::string_view(info.sysname) == "Darwin";
}

}  // namespace

void Handler::handle(const LogRecord& record) {
  // The handler's own filter, applied after the logger's, so an INFO record reaching a WARNING
  // handler is dropped.
  if (record.levelno < level) return;
  // Without a formatter only the message is written, with no trace or prefix.
  std::string text = formatter ? formatter->format(record) : record.message;
  *stream_ << text << '\n';
  stream_->flush();
}

FileHandler::FileHandler(const std::string& path) : StreamHandler(std::cout) {
  auto file = std::make_unique<std::ofstream>(path, std::ios::app | std::ios::binary);
  // Opening in append mode keeps earlier runs' lines. A failed open throws before setStream, so a
  // built FileHandler always writes to its file.
  if (!*file) throwSystemError("can not open log file " + path);
  setStream(*file);
  // Moving the unique_ptr leaves the ofstream where it is, so the pointer set just above stays
  // valid for the handler's life.
  file_ = std::move(file);
}

FileHandler::~FileHandler() = default;

Logger* Logger::parent() const {
  if (name_.empty()) return nullptr;
  auto& loggers = registry();
  std::string_view name = name_;
  // For "a.b.c" this tries "a.b", then "a", then falls back to the root, skipping names not in the
  // registry.
  for (size_t dot = name.rfind('.'); dot != std::string_view::npos; dot = name.rfind('.')) {
    name = name.substr(0, dot);
    if (auto it = loggers.find(name); it != loggers.end()) return it->second.get();
  }
  // Creates the root, at WARNING, when it is missing.
  return &getLoggerByName("");
}

int Logger::getEffectiveLevel() const {
  // If "a.b" is NOTSET and "a" is DEBUG, the result is DEBUG; only a chain that is NOTSET up to
  // the root gives NOTSET.
  for (const Logger* l = this; l != nullptr; l = l->parent()) {
    if (l->level != NOTSET) return l->level;
  }
  return NOTSET;
}

void Logger::log(int lvl, std::string_view msg, std::source_location loc) {
  // Checked before a record is built, so a disabled level costs only the parent walk.
  if (!isEnabledFor(lvl)) return;
  emit(lvl, msg, {}, loc);
}

void Logger::exception(std::string_view msg, std::source_location loc) {
  logWithTrace(ERROR, msg, std::current_exception(), loc);
}

void Logger::logWithTrace(int lvl, std::string_view msg, const std::exception_ptr& error, std::source_location loc) {
  if (!isEnabledFor(lvl)) return;
  // The trace text is only built when the level is enabled.
  emit(lvl, msg, describeException(error), loc);
}

void Logger::emit(int lvl, std::string_view msg, std::string trace, const std::source_location& loc) {
  LogRecord record;
  record.levelno = lvl;
  record.name = name_;
  record.filename = baseName(loc.file_name());
  record.lineno = int(loc.line());
  record.created = std::chrono::system_clock::now();
  record.message = std::string(msg);
  record.exc_text = std::move(trace);
  for (Logger* l = this; l != nullptr; l = l->parent()) {
    // Handlers are copied first: a handler may not reconfigure the logger
    // under the loop, but a copy costs nothing and keeps the loop safe.
    auto handlers = l->handlers;
    for (auto& handler : handlers) handler->handle(record);
    // The record goes to this logger's handlers, then each ancestor's, and stops after the first
    // logger with propagate off. getLogger turns propagate off, so a configured logger ends the
    // walk.
    if (!l->propagate) break;
  }
}

Logger& getLoggerByName(const std::string& name) {
  auto& loggers = registry();
  auto it = loggers.find(name);
  if (it == loggers.end()) {
    auto made = std::make_unique<Logger>(name);
    // Only the root gets a level; every other logger starts at NOTSET and inherits.
    if (name.empty()) made->level = WARNING;  // the facility's own root default
    it = loggers.emplace(name, std::move(made)).first;
  }
  return *it->second;
}

int __getLogLevel(const LevelSpec& levelIn) {
  LevelSpec level = levelIn;
  if (std::holds_alternative<std::monostate>(level)) {
    // Order: the caller's level, then KIV_DEFAULT_LOGGING_LEVEL, then LOGGING_LEVEL, then INFO.
    if (auto first = environmentValue("KIV_DEFAULT_LOGGING_LEVEL")) {
      level = *first;
    } else if (auto second = environmentValue("LOGGING_LEVEL")) {
      level = *second;
    } else {
      level = INFO;
    }
  }
  if (const std::string* name = std::get_if<std::string>(&level)) {
    static const std::map<std::string, int, std::less<>> table{{"NOTSET", NOTSET},   {"DEBUG", DEBUG},
                                                               {"INFO", INFO},       {"WARNING", WARNING},
                                                               {"ERROR", ERROR},     {"FATAL", FATAL},
                                                               {"CRITICAL", CRITICAL}};
    // "debug" gives 10; "verbose" raises LookupError "'VERBOSE'". WARN and NOTICE are not in this
    // table.
    std::string key = upper(*name);
    auto it = table.find(key);
    if (it == table.end()) throwKeyError(key);
    return it->second;
  }
  int number = std::get<int>(level);
  // Any number from 0 to 50 passes, 15 included; 55 or -1 raises AssertionError.
  if (number < NOTSET || number > CRITICAL) throw AssertionError();
  return number;
}

int convertLevelFromStr(std::string_view levelStr) {
  static const std::map<std::string, int, std::less<>> table{
      {"CRITICAL", CRITICAL}, {"FATAL", FATAL}, {"ERROR", ERROR}, {"WARNING", WARNING}, {"WARN", WARN},
      {"NOTICE", NOTICE},     {"INFO", INFO},   {"DEBUG", DEBUG}, {"NOTSET", NOTSET}};
  // Case-insensitive, with WARN and NOTICE (25) accepted as well.
  std::string key = upper(levelStr);
  auto it = table.find(key);
  if (it == table.end()) throwKeyError(key);
  return it->second;
}

// Throws for every number; a level given as a number is refused here.
int convertLevelFromStr(int levelValue) { throw ValueError("invalid level str " + std::to_string(levelValue)); }

Logger& getLogger(const GetLoggerOptions& options) {
  const ModuleDefaults& defaults = moduleDefaults();
  std::string name = options.name.value_or(defaults.name);
  LevelSpec level = options.level.value_or(LevelSpec(defaults.level));
  // The outer optional chooses between the option and the default; an inner nullopt means no file.
  std::optional<std::string> logfilename = options.logfilename.value_or(defaults.logfilename);
  // On Darwin no file handler is ever added.
  if (isDarwin()) logfilename.reset();

  // Resolved before the early return, so an unusable level throws even when the default logger
  // would be returned.
  const int _level = __getLogLevel(level);

  // The options are ignored here; only a handler-less default logger gets a notice on stdout.
  if (name.empty() && __default_logger != nullptr) {
    if (__default_logger->handlers.empty()) std::cout << "default logger handlers = []" << std::endl;
    return *__default_logger;
  }

  // Only named loggers show %(name)s in the prefix.
  std::string prefix_format = options.prefix_format.value_or(
      name.empty() ? "[%(asctime)s.%(msecs)03d %(filename)s:%(lineno)d] "
                   : "[%(asctime)s.%(msecs)03d %(name)s@%(filename)s:%(lineno)d] ");
  const std::string datefmt = "%m%d %H:%M:%S";

  Logger& configured = getLoggerByName(name);
  // With DEBUG on the logger, filtering is left to the handlers. Clearing the handlers keeps
  // repeated calls from doubling output.
  configured.propagate = false;
  configured.level = DEBUG;
  configured.handlers.clear();

  if (logfilename) {
    std::filesystem::path dir = std::filesystem::path(*logfilename).parent_path();
    // A bare file name has an empty parent, and no folder is made.
    if (!dir.empty()) std::filesystem::create_directories(dir);
    auto fileHandler = std::make_shared<FileHandler>(*logfilename);
    fileHandler->formatter = std::make_unique<_MyFormatter>(datefmt, prefix_format);
    // levelFile defaults to "DEBUG"; an empty LevelSpec falls back to the environment chain.
    fileHandler->level = __getLogLevel(options.levelFile);
    configured.handlers.push_back(std::move(fileHandler));
  }

  // The console handler is always added, after the file handler, so each record is written to the
  // file first.
  auto console = std::make_shared<StreamHandler>(std::cout);
  console->formatter = std::make_unique<_MyFormatter>(datefmt, prefix_format);
  console->level = _level;
  configured.handlers.push_back(std::move(console));

  // Named loggers also become the default.
  __default_logger = &configured;
  return configured;
}

void setLogLevel(std::string_view modules, const LevelSpec& level) {
  std::vector<std::string> names;
  size_t start = 0;
  while (true) {
    size_t comma = modules.find(',', start);
    // "a,,b" gives "a", "", "b", and "" alone gives one entry; the empty name sets the root
    // logger.
    names.emplace_back(modules.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  setLogLevel(names, level);
}

void setLogLevel(const std::vector<std::string>& modules, const LevelSpec& level) {
  // facilityLevel is used here, so names are exact-case, NOTICE is refused and numbers are not
  // range-checked.
  for (const std::string& name : modules) getLoggerByName(name).setLevel(facilityLevel(level));
}

void redict_logger_output(std::ostream& stream) {
  // File handlers are redirected too; their files stay open, owned by the handler.
  for (auto& handler : logger.get().handlers) handler->setStream(stream);
}

void checkAndReloadLogConfig(const std::optional<std::string>& configFile) {
  // An empty name is treated like no name.
  std::string path = configFile && !configFile->empty() ? *configFile : expandUser("~/.config/jotterix.json");
  std::error_code ec;
  // A missing file, or an error testing it, leaves the level as it is.
  if (!std::filesystem::exists(path, ec)) return;
  std::ifstream in(path, std::ios::binary);
  if (!in) throwSystemError("can not open " + path);
  nlohmann::json config = nlohmann::json::parse(in);  // throws on invalid JSON
  if (config.is_array()) {
    // A list holding the text "Level" is refused; any other list is ignored.
    if (std::find(config.begin(), config.end(), nlohmann::json("Level")) == config.end()) return;
    throw ValueError("log config " + path + " is a list, not an object");
  }
  if (config.is_string()) {
    // Any text containing "Level" is refused; other text is ignored.
    if (config.get<std::string>().find("Level") == std::string::npos) return;
    throw ValueError("log config " + path + " is a text, not an object");
  }
  if (!config.is_object()) throw ValueError("log config " + path + " is not an object");
  auto it = config.find("Level");
  if (it == config.end()) return;
  if (!it->is_string()) {
    // A non-text level is reported and skipped, for example 5 prints as "invalid log level 5".
    std::cout << "invalid log level " << valueTextForm(*it) << " in config " << path << std::endl;
    return;
  }
  // Unknown names raise LookupError through convertLevelFromStr.
  logger.get().setLevel(convertLevelFromStr(it->get<std::string>()));
}

void initLogging() {
  if (processLogger != nullptr) return;
  ModuleDefaults& defaults = moduleDefaults();
  defaults.name = environmentValue("__LOGGER_NAME").value_or("");
  defaults.level = environmentValue("__LOG_LEVEL").value_or("INFO");
  defaults.logfilename = environmentValue("__LOG2FILE");
  // If getLogger throws, processLogger stays null and the next ProcessLogger::get tries again.
  processLogger = &getLogger();
}

Logger& ProcessLogger::get() {
  // The first use of the process logger sets it up.
  if (processLogger == nullptr) initLogging();
  return *processLogger;
}

}  // namespace utils_base
