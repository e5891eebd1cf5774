// Configuration loading benchmark: generates large configuration files, then
// loads each with loadYAML and with Debian's python3-yaml C loader (which only
// parses: no references, templates or expressions), each load in a process
// of its own, and prints the best time of a few rounds, the peak memory, the
// share of the loader's work budget the load used and the ratio of the two
// times (ours/python). It prints figures and fails nothing.
//
//   config_load_bench [--rounds N] [--python /usr/bin/python3] [--keep DIR]
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <iostream>
#include <string>
#include <vector>

#include "utils_base/logger.hpp"
#include "utils_config/load_context.hpp"
#include "utils_config/tests/generated_config.hpp"
#include "utils_config/yamlfile.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string skipKeys() {
  std::string out;
  for (int i = 0; i < 40000; ++i) out += "__template__" + std::to_string(i) + ": 1\n";
  return out + "kept: 1\n";
}

std::string integerKeys() {
  std::string out;
  for (int i = 0; i < 80000; ++i) out += std::to_string(i) + ": 1\n";
  return out;
}

struct Run {
  double seconds = 0;       // the load alone, as the child measured it
  long peakKiB = 0;         // the child's peak resident memory
  std::uint64_t steps = 0;  // the work budget the load used (ours only)
};

// Runs argv, reads the seconds (and steps) it prints on its last output line, and its peak memory.
Run runChild(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) std::exit(1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  pid_t pid;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    std::cerr << "can not run " << argv[0] << "\n";
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  std::string output;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) output.append(buf, static_cast<std::size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Run run;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::cerr << argv[0] << " failed: " << output << "\n";
    run.seconds = -1;
    return run;
  }
  std::size_t lastLine = output.find_last_of('\n', output.size() - 2);
  std::istringstream(output.substr(lastLine == std::string::npos ? 0 : lastLine + 1)) >> run.seconds >> run.steps;
  run.peakKiB = usage.ru_maxrss;
  return run;
}

Run best(int rounds, const std::vector<std::string>& argv) {
  Run result{1e9, 0};
  for (int i = 0; i < rounds; ++i) {
    Run r = runChild(argv);
    if (r.seconds < 0) return r;
    result.seconds = std::min(result.seconds, r.seconds);
    result.peakKiB = std::max(result.peakKiB, r.peakKiB);
    result.steps = r.steps;
  }
  return result;
}

// The child: loads `path` (or nothing, for the baseline) as loadYAML does and
// prints the seconds it took and the steps of work it was charged.
int loadOnce(const char* path) {
  utils_base::logger.get().setLevel(utils_base::WARNING);
  utils_config::LoadBudget budget;
  auto start = Clock::now();
  if (path) {
    // Integer keys can not be tested for skip prefixes: that file is loaded without.
    std::vector<std::string> skip;
    if (!std::string(path).ends_with("integer_keys.yaml")) skip.push_back("__template__");
    utils_config::LoadedFiles files;
    utils_config::Node tree = utils_config::loadYAMLInBudget(path, std::string(fs::path(path).parent_path()), skip,
                                                             utils_config::Node(), budget, files);
    if (tree.isNull()) return 1;
  }
  std::printf("%.6f %llu\n", std::chrono::duration<double>(Clock::now() - start).count(),
              static_cast<unsigned long long>(budget.used()));
  return 0;
}

}  // namespace

// The generating child: writes the files into `dir`.
int generate(const fs::path& dir) {
  fs::create_directories(dir);
  std::ofstream(dir / "shared.yaml") << config_test::sharedFile();
  std::ofstream(dir / "network.yaml") << config_test::networkFile();
  std::ofstream(dir / "config.yaml") << config_test::generatedConfig(10000, 40000);
  std::ofstream(dir / "skip_keys.yaml") << skipKeys();
  std::ofstream(dir / "integer_keys.yaml") << integerKeys();
  std::ofstream(dir / "references.yaml") << config_test::sharedReferences(5000);
  std::ofstream(dir / "references_100k.yaml") << config_test::sharedReferences(100000);
  std::ofstream(dir / "expressions_30k.yaml") << config_test::smallExpressions(30000);
  std::printf("0\n");
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--generate") == 0) return generate(argv[2]);
  if (argc >= 2 && std::strcmp(argv[1], "--load") == 0) {
    try {
      return loadOnce(argc >= 3 ? argv[2] : nullptr);
    } catch (const std::exception& e) {
      std::printf("error: %s\n", e.what());
      return 1;
    }
  }
  int rounds = 3;
  std::string python = "/usr/bin/python3";
  std::string keep;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--python") == 0) python = argv[i + 1];
    else if (std::strcmp(argv[i], "--keep") == 0) keep = argv[i + 1];
  }
  std::string self = fs::read_symlink("/proc/self/exe").string();
  fs::path dir = keep.empty() ? fs::temp_directory_path() / ("config_load_bench." + std::to_string(::getpid())) : fs::path(keep);
  // Generated by a child process: a child's peak memory counts what it
  // shared with this process before its exec, so this one stays small.
  if (runChild({self, "--generate", dir.string()}).seconds < 0) return 1;
  const char* files[] = {"config.yaml",     "skip_keys.yaml",       "integer_keys.yaml",
                         "references.yaml", "references_100k.yaml", "expressions_30k.yaml"};
  std::string pyLoad =
      "import sys, time, yaml\n"
      "t = time.perf_counter()\n"
      "yaml.load(open(sys.argv[1], encoding='utf-8'), Loader=yaml.CLoader) if len(sys.argv) > 1 else None\n"
      "print('%.6f' % (time.perf_counter() - t))\n";
  Run oursBase = best(1, {self, "--load"});
  Run pyBase = best(1, {python, "-c", pyLoad});
  std::printf("rounds: %d (best time, highest peak); python: %s with yaml.CLoader (parse only)\n", rounds,
              python.c_str());
  std::printf("baseline peak memory of an empty run: ours %.1f MiB, python %.1f MiB\n\n", oursBase.peakKiB / 1024.0,
              pyBase.peakKiB / 1024.0);
  std::printf("%-22s %8s %9s %9s %8s %10s %10s %13s\n", "file", "size MB", "ours ms", "ours MiB", "steps %",
              "python ms", "python MiB", "ours/python");
  for (const char* name : files) {
    std::string path = (dir / name).string();
    Run ours = best(rounds, {self, "--load", path});
    Run py = best(rounds, {python, "-c", pyLoad, path});
    std::printf("%-22s %8.1f %9.1f %9.1f %8.1f %10.1f %10.1f %13.2f\n", name, fs::file_size(path) / 1e6,
                ours.seconds * 1e3, ours.peakKiB / 1024.0, 100.0 * ours.steps / utils_config::kMaxWorkSteps,
                py.seconds * 1e3, py.peakKiB / 1024.0, py.seconds > 0 ? ours.seconds / py.seconds : 0.0);
  }
  if (keep.empty()) fs::remove_all(dir);
  return 0;
}
