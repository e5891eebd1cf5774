/*
 * Tests level parsing, named logger set-up, passing records on to ancestors, exception traces,
 * per-name levels and reloading the level from a config file. Start-up configuration from
 * environment variables is tested by running the probe program in a fresh process. The in-process
 * tests share process-wide loggers, so the scope guards here redirect handler streams and put
 * levels back for the length of a test.
 */
#include "utils_base/logger.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "test_support.hpp"
#include "utils_base/cancellation.hpp"
#include "utils_base/errors.hpp"
#include "utils_base/text_utils.hpp"

using namespace utils_base;
using test_support::readFile;
using test_support::ScopedEnv;
using test_support::TempDir;

namespace {

// Points every handler of a configured logger at one capture stream, and
// back at their own streams at the end of the scope: the logger outlives the
// test and must not be left writing to a stream that is gone.
class HandlersWritingTo {
 public:
  // Each handler's current stream is recorded in handler order, so the destructor can match them
  // back by index.
  HandlersWritingTo(Logger& target, std::ostream& stream) : target_(target) {
    for (auto& handler : target_.handlers) {
      previous_.push_back(&handler->stream());
      handler->setStream(stream);
    }
  }
  ~HandlersWritingTo() {
    // The loop stops at the shorter of the two lists, so it stays in range if the logger has fewer
    // handlers by then.
    for (std::size_t i = 0; i < previous_.size() && i < target_.handlers.size(); ++i) {
      target_.handlers[i]->setStream(*previous_[i]);
    }
  }
  HandlersWritingTo(const HandlersWritingTo&) = delete;
  HandlersWritingTo& operator=(const HandlersWritingTo&) = delete;

 private:
  Logger& target_;
  std::vector<std::ostream*> previous_;
};

// Puts a logger's level back at the end of the scope.
class LevelKept {
 public:
  explicit LevelKept(Logger& target) : target_(target), level_(target.level) {}
  ~LevelKept() { target_.setLevel(level_); }
  LevelKept(const LevelKept&) = delete;
  LevelKept& operator=(const LevelKept&) = delete;
  int level() const { return level_; }

 private:
  Logger& target_;
  int level_;
};

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Each search restarts one byte past the last hit, so overlapping matches count: "aa" occurs
  // twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(GetLogLevel, NamesNumbersAndEnvironmentDefaults) {
  // Names are matched without regard to case, and fatal is another name for 50.
  EXPECT_EQ(__getLogLevel(std::string("debug")), 10);
  EXPECT_EQ(__getLogLevel(std::string("Critical")), 50);
  EXPECT_EQ(__getLogLevel(std::string("fatal")), 50);
  EXPECT_EQ(__getLogLevel(0), 0);
  EXPECT_EQ(__getLogLevel(33), 33);
  // Numbers outside 0 to 50 raise AssertionError instead of LookupError.
  EXPECT_THROW(__getLogLevel(51), AssertionError);
  EXPECT_THROW(__getLogLevel(-1), AssertionError);
  for (const char* name : {"WARN", "notice", ""}) {
    try {
      __getLogLevel(std::string(name));
      ADD_FAILURE() << name;
    } catch (const LookupError& e) {
      // The LookupError text quotes the name in upper case, so "notice" becomes 'NOTICE'. WARN is
      // refused here, although convertLevelFromStr accepts it.
      EXPECT_EQ(std::string(e.what()), "'" + std::string(name == std::string("notice") ? "NOTICE" : name) + "'");
    }
  }
  {
    ScopedEnv first("KIV_DEFAULT_LOGGING_LEVEL", "error");
    ScopedEnv second("LOGGING_LEVEL", "debug");
    // monostate means the level comes from the environment, and KIV_DEFAULT_LOGGING_LEVEL wins
    // over LOGGING_LEVEL.
    EXPECT_EQ(__getLogLevel(std::monostate{}), 40);
  }
  {
    ScopedEnv first("KIV_DEFAULT_LOGGING_LEVEL", nullptr);
    ScopedEnv second("LOGGING_LEVEL", "debug");
    EXPECT_EQ(__getLogLevel(std::monostate{}), 10);
  }
  ScopedEnv first("KIV_DEFAULT_LOGGING_LEVEL", nullptr);
  ScopedEnv second("LOGGING_LEVEL", nullptr);
  // With neither variable set, the level defaults to 20.
  EXPECT_EQ(__getLogLevel(std::monostate{}), 20);
}

TEST(ConvertLevelFromStr, LongTableAndNonText) {
  // convertLevelFromStr knows more names than __getLogLevel, such as warn, notset and NOTICE as
  // 25.
  EXPECT_EQ(convertLevelFromStr("warn"), 30);
  EXPECT_EQ(convertLevelFromStr("notset"), 0);
  EXPECT_EQ(convertLevelFromStr("NOTICE"), 25);
  EXPECT_THROW(convertLevelFromStr("verbose"), LookupError);
  try {
    convertLevelFromStr(10);
    ADD_FAILURE();
  } catch (const ValueError& e) {
    // Input that is not text raises ValueError naming the value, instead of a lookup failure.
    EXPECT_STREQ(e.what(), "invalid level str 10");
  }
}

TEST(GetLogger, NamedLoggerIsRebuiltWithoutDoubling) {
  ScopedEnv noColour("ANSI_COLORS_DISABLED", "");
  initLogging();
  std::ostringstream out;
  Logger& first = getLogger({.name = "svc", .level = LevelSpec(std::string("DEBUG")), .logfilename = std::nullopt});
  Logger& second = getLogger({.name = "svc", .level = LevelSpec(std::string("DEBUG")), .logfilename = std::nullopt});
  // The same name gives back the same Logger object, and configuring it again leaves exactly one
  // handler, so a record is written once.
  EXPECT_EQ(&first, &second);
  // Propagation is switched off, so records of this logger do not also reach the root's handlers.
  EXPECT_FALSE(second.propagate);
  ASSERT_EQ(second.handlers.size(), 1u);
  HandlersWritingTo capture(second, out);
  second.info("once");
  EXPECT_EQ(count(out.str(), "once"), 1u);
  // The record carries this test file's name after "svc@".
  EXPECT_NE(out.str().find(" svc@logger_test.cpp:"), std::string::npos) << out.str();

  // With a named logger configured last, getLogger() hands that one back unchanged.
  Logger& fallback = getLogger({.name = ""});
  EXPECT_EQ(&fallback, &second);
  // A bad level fails even where the configured logger would have been returned.
  EXPECT_THROW(getLogger({.name = "", .level = LevelSpec(std::string("WARN"))}), LookupError);
}

TEST(Logger, RecordsCarryTheCallSiteAndPassOnToAncestors) {
  ScopedEnv noColour("ANSI_COLORS_DISABLED", "");
  std::ostringstream out;
  Logger& parent = getLogger({.name = "pkg", .level = LevelSpec(std::string("INFO")), .logfilename = std::nullopt});
  HandlersWritingTo capture(parent, out);
  // The dotted name resolves its parent to the configured "pkg" logger.
  Logger& child = getLoggerByName("pkg.sub.leaf");
  EXPECT_EQ(child.parent(), &parent);
  // The pkg handler is set to INFO, so this debug record is dropped even though it reaches that
  // handler.
  child.debug("filtered by the handler level");
  // The line number of the warning call below is saved so the check can confirm the record carries
  // its call site.
  const int line = __LINE__ + 1;
  child.warning("passed on");
  EXPECT_EQ(out.str().find("filtered"), std::string::npos);
  EXPECT_NE(out.str().find("pkg.sub.leaf@logger_test.cpp:" + std::to_string(line) + "]  WRN passed on"),
            std::string::npos)
      << out.str();
}

TEST(Logger, ExceptionAttachesTheTraceOfTheHandledError) {
  ScopedEnv noColour("ANSI_COLORS_DISABLED", "");
  std::ostringstream out;
  Logger& target = getLogger({.name = "trace", .level = LevelSpec(10), .logfilename = std::nullopt});
  HandlersWritingTo capture(target, out);
  try {
    try {
      // A text that quotes a huge value shows its start only.
      throw std::runtime_error("inner cause " + std::string(10000, 'c'));
    } catch (...) {
      // throw_with_nested wraps the inner exception, and exception() walks the chain, writing the
      // inner one under "caused by:".
      std::throw_with_nested(RuntimeError("outer failure"));
    }
  } catch (...) {
    target.exception("it failed");
  }
  std::string text = out.str();
  EXPECT_NE(text.find("ERR it failed\nTraceback"), std::string::npos) << text;
  EXPECT_NE(text.find("utils_base::RuntimeError: outer failure"), std::string::npos) << text;
  // "inner cause " is 12 bytes, so a head of kLogTextBytes - 12 'c's keeps kLogTextBytes bytes of
  // text, followed by the full length of 12 + 10000 = 10012 bytes.
  EXPECT_NE(text.find("caused by: std::runtime_error: inner cause " + std::string(kLogTextBytes - 12, 'c') +
                      "... (10012 bytes)\n"),
            std::string::npos)
      << text;
  // The 10000-byte text is cut, so the whole output stays well under its size.
  EXPECT_LT(text.size(), 5000u);
}

TEST(LogUnlessCancelled, ShowsALongErrorTextShortenedAsItsTraceDoes) {
  test_support::LogCapture capture(test_support::LogCapture::Form::messagesOnly);
  const std::string text = "GET " + std::string(10000, 'u') + " failed";
  try {
    throw RuntimeError(text);
  } catch (...) {
    logUnlessCancelled();
  }
  // The error's text is logged as the only line, shortened by the same shortenText limit that the
  // trace uses.
  EXPECT_EQ(capture.lines(), std::vector<std::string>{shortenText(text, kLogTextBytes)});
}

TEST(SetLogLevel, SplitsAtEveryComma) {
  // A comma-separated string is split into names, and each name gets the level.
  setLogLevel("a,b", 40);
  EXPECT_EQ(getLoggerByName("a").level, 40);
  EXPECT_EQ(getLoggerByName("b").level, 40);
  // A list is taken as given, so " b" with its leading blank is a logger name of its own.
  setLogLevel(std::vector<std::string>{"a", " b"}, std::string("DEBUG"));
  EXPECT_EQ(getLoggerByName("a").level, 10);
  EXPECT_EQ(getLoggerByName(" b").level, 10);
  // NOTICE, which convertLevelFromStr knows, is refused here with ValueError.
  EXPECT_THROW(setLogLevel("a", std::string("NOTICE")), ValueError);
}

TEST(CheckAndReloadLogConfig, LevelFromTheConfigFile) {
  TempDir dir;
  Logger& process = logger.get();
  LevelKept kept(process);
  const int before = kept.level();
  std::string path = dir / "jotterix.json";

  // The "Level" key of a JSON object sets the process logger's level, so "error" gives 40.
  std::ofstream(path) << R"({"Level": "error"})";
  checkAndReloadLogConfig(path);
  EXPECT_EQ(process.level, 40);

  // The level is put back first, so the later cases can show they left it unchanged.
  process.setLevel(before);
  // A level that is not text is printed in its text form and ignored.
  struct NotText {
    const char* json;
    const char* printed;
  } notText[] = {{"10", "10"},
                 {"null", "None"},
                 {"true", "True"},
                 {"1.5", "1.5"},
                 {R"(["a", null, {"b": false}])", "['a', None, {'b': False}]"}};
  for (const auto& c : notText) {
    SCOPED_TRACE(c.json);
    std::ofstream(path) << R"({"Level": )" << c.json << "}";
    testing::internal::CaptureStdout();
    checkAndReloadLogConfig(path);
    // A level that is not text is printed to standard output with its JSON value written as None,
    // True, False or single-quoted strings, and the level stays as it was.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "invalid log level " + std::string(c.printed) + " in config " + path + "\n");
  }
  EXPECT_EQ(process.level, before);

  std::ofstream(path) << "{}";
  checkAndReloadLogConfig(path);
  // An object without the key, a missing file and JSON that is not an object are all ignored
  // silently.
  checkAndReloadLogConfig(dir / "missing.json");
  std::ofstream(path) << R"(["x"])";
  checkAndReloadLogConfig(path);
  EXPECT_EQ(process.level, before);

  std::ofstream(path) << R"({"Level": "loud"})";
  // An unknown level name raises LookupError, and malformed JSON lets its parse error through.
  EXPECT_THROW(checkAndReloadLogConfig(path), LookupError);
  std::ofstream(path) << "{broken";
  EXPECT_THROW(checkAndReloadLogConfig(path), std::exception);
}

// Configuration from the environment happens once per process, so these run
// the small probe program in a process of its own.
class LoggerStartup : public testing::Test {
 protected:
  test_support::ProgramOutput probe(const std::string& env, const std::string& args) {
    // Colours are off and the temporary folder is the working directory, so relative log file
    // paths land inside it.
    return test_support::runProgram("env ANSI_COLORS_DISABLED=1 " + env + " " + LOG_PROBE + " " + args,
                                    dir.path().string());
  }
  TempDir dir;
};

TEST_F(LoggerStartup, LevelNameFromTheEnvironment) {
  auto debug = probe("__LOG_LEVEL=debug", "DEBUG:shown");
  EXPECT_EQ(debug.status, 0);
  EXPECT_NE(debug.out.find("]  DBG shown\n"), std::string::npos) << debug.out;

  // Each of these names makes initLogging throw, so the probe prints the error and exits with 1
  // before logging anything.
  for (const char* bad : {"WARN", "NOTICE", ""}) {
    auto result = probe(std::string("__LOG_LEVEL=") + bad, "INFO:never");
    EXPECT_EQ(result.status, 1) << bad;
    EXPECT_NE(result.err.find("LookupError: '" + std::string(bad) + "'"), std::string::npos) << result.err;
    EXPECT_EQ(result.out.find("never"), std::string::npos);
  }
}

TEST_F(LoggerStartup, LogFileTakesDebugRecordsThatStandardOutputFilters) {
  std::ofstream(dir / "app.log") << "earlier\n";
  // Standard output is set to WARNING while the log file takes every level down to DEBUG.
  auto result = probe("__LOG_LEVEL=WARNING __LOG2FILE=app.log", "DEBUG:quiet WARNING:loud child:access");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out.find("quiet"), std::string::npos);
  EXPECT_NE(result.out.find("]  WRN loud"), std::string::npos);
  std::string file = readFile(dir / "app.log");
  // The log file is appended to, so its earlier content stays at the front.
  EXPECT_TRUE(file.starts_with("earlier\n")) << file;
  EXPECT_NE(file.find("]  DBG quiet"), std::string::npos) << file;
  EXPECT_NE(file.find("]  WRN loud"), std::string::npos) << file;
  // A logger below the root passes its records on to the root's handlers.
  EXPECT_NE(file.find("]  access"), std::string::npos) << file;

  // Missing folders on the log file's path are created.
  auto nested = probe("__LOG2FILE=logs/day/app.log", "INFO:inside");
  EXPECT_EQ(nested.status, 0);
  EXPECT_NE(readFile(dir / "logs/day/app.log").find("]  inside"), std::string::npos);
}

TEST_F(LoggerStartup, NamedProcessLoggerLeavesTheRootAlone) {
  auto result = probe("__LOGGER_NAME=kiv", "INFO:named child:not-shown");
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.out.find(" kiv@log_probe.cpp:"), std::string::npos) << result.out;
  // With the process logger named, the root is left unconfigured, so the web.access record that
  // passes on to the root is printed nowhere.
  EXPECT_EQ(result.out.find("not-shown"), std::string::npos) << result.out;
}
