// Hostile and merely large files: each load ends, in bounded time, stack and
// memory, with the result or an error that names its file.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "utils_config/config_file.hpp"
#include "utils_config/load_context.hpp"
#include "utils_config/lua_evaluator.hpp"
#include "utils_config/tests/generated_config.hpp"
#include "utils_config/tests/test_support.hpp"
#include "utils_config/yaml_reader.hpp"
#include "utils_config/yamlfile.hpp"

namespace utils_config {
namespace {

using config_test::LogCapture;
using config_test::ScopedEnv;
using config_test::TempWorkDir;
using config_test::writeFile;
namespace fs = std::filesystem;

// The text of the error of kind E that `load` ends with.
template <typename E>
std::string errorOf(const std::function<void()>& load) {
  try {
    load();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("wrong kind: ") + e.what();
  }
  return "no error";
}

class LoadLimits : public testing::Test {
 protected:
  std::string loadError(const std::string& yaml) {
    writeFile(dir / "app.yaml", yaml);
    return errorOf<utils_base::RuntimeError>([] { loadYAML("app"); });
  }
  // As loadError, with each expression's wall-clock guard at `guard`.
  std::string loadErrorWithGuard(const std::string& yaml, std::chrono::milliseconds guard) {
    writeFile(dir / "app.yaml", yaml);
    return errorOf<utils_base::RuntimeError>([guard] {
      LoadBudget budget;
      budget.expressionTimeGuard = guard;
      LoadedFiles files;
      loadYAMLInBudget("app", std::nullopt, {"__template__"}, Node(), budget, files);
    });
  }
  TempWorkDir dir;
  ScopedEnv noConfigDir{"__CONFIG_DIR", nullptr};
  ScopedEnv noTopdir{"TOPDIR", nullptr};
};

// Keeps one core busy while it lives, as another program would.
class BusyCore {
 public:
  BusyCore()
      : spinner_([this] {
          while (!stop_.load(std::memory_order_relaxed)) {
          }
        }) {}
  ~BusyCore() {
    stop_ = true;
    spinner_.join();
  }
  BusyCore(const BusyCore&) = delete;
  BusyCore& operator=(const BusyCore&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread spinner_;
};

TEST_F(LoadLimits, ExpressionsThatWouldRunForeverEndWithTheirExpressionNamed) {
  // A finalizer would run with the count hook off.
  std::string finalizer = "setmetatable({}, {__gc = function() while true do end end}) and 1";
  std::string message = loadError("v: '`" + finalizer + "`'\n");
  EXPECT_EQ(message.find("eval `" + finalizer + "` failed: "), 0u) << message;
  EXPECT_NE(message.find("setmetatable"), std::string::npos) << message;

  // Each comparison of two long texts is one instruction that runs long
  // inside the C library: only the wall-clock guard stops these, here
  // shortened to keep the test quick. The texts are long enough that the
  // counted limits would take many guard lengths, and short enough that the
  // hundred instructions between two checks of the guard take a small part
  // of one, even under emulation.
  struct Case {
    const char* name;
    std::string expression;
  } cases[] = {
      {"long comparisons",
       "(function() local a, b = string.rep(\"x\", 400000), string.rep(\"x\", 400000) local n = 0 "
       "for i = 1, 300000 do if a <= b then n = n + 1 end end return n end)()"},
      // The built-in sort would compare without a hook.
      {"sort of long texts",
       "(function() local a, b = string.rep(\"x\", 400000), string.rep(\"x\", 400000) .. \"y\" local t = {} "
       "for i = 1, 50000 do t[i] = (i % 2 == 0) and a or b end table.sort(t) return #t end)()"},
  };
  // The load ends at the guard it was given, not at the default one: far
  // sooner than half the default, a bound that leaves many guard lengths
  // for a busy machine, sanitizers and emulation.
  constexpr std::chrono::milliseconds guard(300);
  static_assert(10 * guard < kExpressionTimeGuard / 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = std::chrono::steady_clock::now();
    message = loadErrorWithGuard("v: '`" + c.expression + "`'\n", guard);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(message.find("eval `" + c.expression + "` failed: "), 0u) << message;
    EXPECT_NE(message.find("expression ran longer than 300 ms"), std::string::npos) << message;
    EXPECT_LT(took, kExpressionTimeGuard / 2);
  }
}

TEST_F(LoadLimits, ThirtyThousandExpressionsLoadWhileACoreIsBusy) {
  // Far more expression time than any shared clock budget would give on a
  // slow or busy machine (a third of them run long enough to be timed):
  // only counted work decides.
  writeFile(dir / "app.yaml", config_test::smallExpressions(30000));
  Node root;
  {
    BusyCore busy;
    root = loadYAML("app");
  }
  EXPECT_EQ(root.asMapping().size(), 30000u);
  EXPECT_EQ(root.textAt("port0"), "8000");
  EXPECT_EQ(root.textAt("name29998"), "SVC-29998");
  EXPECT_EQ(root.textAt("hashed29999"), std::to_string(config_test::hashedPort(29999)));
}

TEST_F(LoadLimits, OneHundredThousandReferencesReadTheSharedFileOnce) {
  // Its expression logs each time the file is worked through.
  writeFile(dir / "shared.yaml", config_test::sharedFile() + "loaded: '`logger.info(\"shared.yaml worked through\") or 1`'\n");
  writeFile(dir / "app.yaml", config_test::sharedReferences(100000));
  LogCapture log(LogCapture::Form::messagesOnly);
  Node root = loadYAML("app");
  EXPECT_EQ(root.textAt("k99999"), "value number 31 of the shared settings for every service");
  EXPECT_EQ(log.count("shared.yaml worked through"), 1u);
  // Each reference still logs its lookup.
  EXPECT_EQ(log.count("try to load " + dir / "shared.yaml"), 100000u);
}

// Under sanitizers a tenth of it, with the same mix; the full size loads in
// the optimised builds (Arm) and in bench/run_config_bench.sh.
#if defined(NDEBUG)
constexpr int kGeneratedScale = 1;
#else
constexpr int kGeneratedScale = 10;
#endif

TEST_F(LoadLimits, TheGeneratedTenMegabyteConfigurationLoads) {
  int services = 10000 / kGeneratedScale, hosts = 40000 / kGeneratedScale;
  writeFile(dir / "shared.yaml", config_test::sharedFile());
  writeFile(dir / "network.yaml", config_test::networkFile());
  writeFile(dir / "app.yaml", config_test::generatedConfig(services, hosts));
  if (kGeneratedScale == 1) {
    EXPECT_GT(fs::file_size(dir / "app.yaml"), 9'500'000u);
  }
  Node root = loadYAML("app");
  std::string last = std::to_string(services - 1);
  const Node& svc = *root.find("services")->find("svc" + last);
  EXPECT_EQ(svc.textAt("url"), "https://config.example.org:8443/api/v1/services/" + last);
  EXPECT_EQ(svc.textAt("region"), "eu-central");
  EXPECT_EQ(svc.textAt("motd"), "served by the generated configuration (platform-team)");
  EXPECT_EQ(svc.textAt("port"), std::to_string(9000 + services - 1));
  EXPECT_EQ(svc.textAt("retries"), "3");                  // through the "<<" alias
  EXPECT_EQ(svc.find("limits")->textAt("memory"), "4096");  // through the template
  EXPECT_EQ(root.find("__template__service"), nullptr);
  EXPECT_EQ(root.find("hosts")->asList().size(), static_cast<std::size_t>(hosts));
}

TEST_F(LoadLimits, ATextThatRefersToItselfEndsAtTheTextLimit) {
  // Each pass multiplies the references: the values they insert are bounded
  // in total, not only one by one.
  std::string message = loadError("a: 'x{{a}}{{a}}{{a}}{{a}}{{a}}{{a}}y'\n");
  EXPECT_NE(message.find("insert more than 16777216 bytes"), std::string::npos) << message;
}

TEST_F(LoadLimits, SkipKeysAndNonTextKeysLoadInLinearTime) {
  std::string skips;
  for (int i = 0; i < 40000; ++i) skips += "__template__" + std::to_string(i) + ": 1\n";
  skips += "kept: 1\n";
  writeFile(dir / "skips.yaml", skips);
  EXPECT_EQ(loadYAML("skips").asMapping().size(), 1u);

  std::string integers;
  for (int i = 0; i < 80000; ++i) integers += std::to_string(i) + ": 1\n";
  writeFile(dir / "integers.yaml", integers);
  EXPECT_EQ(loadYAML("integers", std::nullopt, {}).asMapping().size(), 80000u);
}

TEST_F(LoadLimits, DistinctFilesAreCountedUpToTheLimit) {
  // The loaded file is one of them.
  for (std::size_t i = 0; i < kMaxDistinctFiles; ++i) writeFile(dir / ('f' + std::to_string(i) + ".yaml"), "x: 1\n");
  auto referencing = [](std::size_t files) {
    std::string yaml;
    for (std::size_t i = 0; i < files; ++i) yaml += 'k' + std::to_string(i) + ": '{{f" + std::to_string(i) + ".x}}'\n";
    return yaml;
  };
  writeFile(dir / "app.yaml", referencing(kMaxDistinctFiles - 1));
  EXPECT_EQ(loadYAML("app").asMapping().size(), kMaxDistinctFiles - 1);
  EXPECT_NE(loadError(referencing(kMaxDistinctFiles)).find("read more than 1000 distinct files"), std::string::npos);
}

TEST_F(LoadLimits, NestedLoadsAreBoundedAtTheirEdge) {
  // f0 refers to f1, f1 to f2, ... f<last> holds the value: `last` + 1 loads deep.
  auto chain = [&](int last) {
    for (int i = 0; i < last; ++i)
      writeFile(dir / ('f' + std::to_string(i) + ".yaml"), "v: '{{f" + std::to_string(i + 1) + ".v}}'\n");
    writeFile(dir / ('f' + std::to_string(last) + ".yaml"), "v: bottom\n");
  };
  chain(kMaxNestedLoads - 1);
  EXPECT_EQ(loadYAML("f0").textAt("v"), "bottom");
  chain(kMaxNestedLoads);
  std::string message = errorOf<utils_base::RuntimeError>([] { loadYAML("f0"); });
  std::string tooDeep = dir / ('f' + std::to_string(kMaxNestedLoads) + ".yaml");
  EXPECT_EQ(message.find("configuration files nest more than 16 loads deep at " + tooDeep + " "), 0u) << message;
}

TEST_F(LoadLimits, TheDeepestDocumentTheReaderTakesLoads) {
  // The root mapping and kMaxDepth - 1 lists, the reference at the bottom.
  auto nested = [](std::size_t lists) {
    return "v: 1\nd: " + std::string(lists, '[') + "'{{v}}'" + std::string(lists, ']') + "\n";
  };
  writeFile(dir / "app.yaml", nested(kMaxDepth - 1));
  Node n = *loadYAML("app").find("d");
  for (std::size_t i = 1; i < kMaxDepth - 1; ++i) n = n.asList()[0];
  EXPECT_EQ(textForm(n), "['1']");
  EXPECT_NE(errorOf<YAMLError>([&] {
              writeFile(dir / "app.yaml", nested(kMaxDepth));
              loadYAML("app");
            }).find("nesting deeper than 256 levels"),
            std::string::npos);
}

TEST_F(LoadLimits, FolderListEntriesThatAreFilesAreSkipped) {
  writeFile(dir / "plain.txt", "not a folder\n");
  writeFile(dir / "conf/app.yaml", "where: conf\n");
  std::string list = dir / "plain.txt" + ":" + dir / "conf";
  EXPECT_EQ(loadYAML("app", list).textAt("where"), "conf");
  ScopedEnv env("__CONFIG_DIR", list.c_str());
  EXPECT_EQ(loadYAML("app").textAt("where"), "conf");
  EXPECT_EQ(locateYAML("app"), dir / "conf/app.yaml");
  EXPECT_EQ(cachedLoadYAML("app").textAt("where"), "conf");
}

TEST_F(LoadLimits, OnlyRegularFilesWithinTheSizeLimitAreRead) {
  fs::create_symlink("/dev/zero", dir / "zero.yaml");
  ASSERT_EQ(::mkfifo((dir / "fifo.yaml").c_str(), 0600), 0);  // no writer: a blocking open would hang
  {
    // Sparse: its size is past the limit without using the disk.
    std::ofstream(dir / "huge.yaml");
    fs::resize_file(dir / "huge.yaml", kMaxFileBytes + 1);
  }
  writeFile(dir / "limit.yaml", "x: '" + std::string(kMaxFileBytes - 8, 'a') + "'\n");
  struct Case {
    const char* name;
    const char* message;
  } cases[] = {
      {"zero", "zero.yaml is not a regular file"},
      {"fifo", "fifo.yaml is not a regular file"},
      {"huge", "huge.yaml is larger than 16777216 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string message = errorOf<utils_base::RuntimeError>([&] { loadYAML(c.name); });
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
  }
  EXPECT_EQ(loadYAML("limit").find("x")->asText().size(), kMaxFileBytes - 8);
}

TEST_F(LoadLimits, EveryLoadErrorNamesItsFile) {
  writeFile(dir / "conf/settings.yaml", "support_server: '{{nope}}'\n");
  std::string message = errorOf<utils_base::LookupError>([&] { loadYAML(dir / "conf/settings.yaml"); });
  EXPECT_EQ(message, "var nope can not found\n  in " + dir / "conf/settings.yaml");

  // An error inside a referenced file names that file, then the one that referred to it.
  writeFile(dir / "conf/other.yaml", "t: {k: yes}\nm: {__merge__: '{{t}}', k: 1}\n");
  writeFile(dir / "conf/app.yaml", "x: '{{other.m}}'\n");
  message = errorOf<utils_base::ValueError>([&] { loadYAML(dir / "conf/app.yaml"); });
  EXPECT_EQ(message, "can not merge no dict/list/tuple: True\n  in " + dir / "conf/other.yaml" + "\n  in " +
                         dir / "conf/app.yaml");

  // Errors of the reader name the file with line and column already.
  writeFile(dir / "conf/bad.yaml", "a: [1\n");
  message = errorOf<YAMLError>([&] { loadYAML(dir / "conf/bad.yaml"); });
  EXPECT_NE(message.find("in " + dir / "conf/bad.yaml" + ", line"), std::string::npos) << message;
}

// Runs `body` on a thread whose stack has `bytes` bytes; a stack overflow
// crashes the test.
void runOnStack(std::size_t bytes, const std::function<void()>& body) {
  struct Job {
    const std::function<void()>* body;
    std::exception_ptr error;
  } job{&body, nullptr};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, bytes);
  pthread_t thread;
  auto run = [](void* p) -> void* {
    auto* j = static_cast<Job*>(p);
    try {
      (*j->body)();
    } catch (...) {
      j->error = std::current_exception();
    }
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &job), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  if (job.error) std::rethrow_exception(job.error);
}

// Sanitizers and unoptimised code use bigger frames than a release build.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kStackScale = 8;
#elif !defined(NDEBUG)
constexpr std::size_t kStackScale = 2;
#else
constexpr std::size_t kStackScale = 1;
#endif

TEST_F(LoadLimits, TheDeepestAcceptedLoadsFitASmallStack) {
  // Files nested as deep as a load allows, each with its deepest text, at
  // the bottom of a list that an alias puts at the limit, referring to the
  // next file, whose d prints its whole tree; the last one's expression
  // recurses through table.sort as far as Lua lets it. Loaded, printed and
  // dropped on a 512 KiB stack.
  const std::string recursion =
      "(function() local function f(n) if n == 0 then return 0 end local t = {1, 2, 3} "
      "table.sort(t, function(a, b) f(n - 1) return a < b end) return n end return f(1000) end)()";
  std::size_t files = kMaxWalkDepth / kMaxDepth;  // each adds its walk depth to the stack
  for (std::size_t i = 0; i < files; ++i) {
    std::string leaf = i + 1 < files ? "'{{f" + std::to_string(i + 1) + ".d}}'" : "'`" + recursion + " or 1`'";
    std::size_t inner = 200, outer = kMaxDepth - inner - 1;
    writeFile(dir / ("f" + std::to_string(i) + ".yaml"),
              "a: &a " + std::string(inner - 1, '[') + "[" + leaf + "]" + std::string(inner - 1, ']') + "\nb: " +
                  std::string(outer, '[') + "*a" + std::string(outer, ']') + "\nd: '`#tostring(node)`'\n");
  }
  runOnStack(kStackScale * (512u << 10), [] {
    try {
      Node root = loadYAML("f0");
      ADD_FAILURE() << "loaded: " << textForm(root).substr(0, 100);
    } catch (const utils_base::RuntimeError& e) {
      EXPECT_NE(std::string(e.what()).find("stack overflow"), std::string::npos) << e.what();
    }
  });
  // Without the recursion the same files load.
  std::string last = dir / ("f" + std::to_string(files - 1) + ".yaml");
  std::string text = config_test::readFile(last);
  text.replace(text.find(recursion + " or 1"), recursion.size() + 5, "1 + 1");
  writeFile(last, text);
  runOnStack(kStackScale * (512u << 10), [] {
    std::string printed = textForm(loadYAML("f0"));
    EXPECT_EQ(printed.find_first_of("{`", 1), std::string::npos) << printed.substr(0, 200);
  });
}

}  // namespace
}  // namespace utils_config
