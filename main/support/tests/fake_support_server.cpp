/*
 * Starts the fake support server script under python3 as a child process whose TMPDIR is the
 * object's own folder. It reads the first line the script writes to stdout as JSON giving port,
 * URL, CA file and certificate name. Later it reaches the script's control paths through blocking
 * libcurl requests. The child is killed and reaped when the start fails, and stopped and reaped
 * when the object is destroyed.
 */
#include "main/support/tests/fake_support_server.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string_view>

#include "main/support/curl_handles.hpp"

extern char** environ;

namespace kiv_daemon::testing {

namespace {

// Reads one byte at a time up to a newline. The 20-second poll limit applies to each byte waited
// for, and a closed pipe, meaning the script exited, throws with what was read so far.
std::string readFirstLine(int fd) {
  std::string line;
  char c = 0;
  while (true) {
    pollfd ready{fd, POLLIN, 0};
    // Making a CA and a certificate takes a moment; a stuck start must not hang the test run.
    if (poll(&ready, 1, 20'000) <= 0) throw std::runtime_error("fake support server did not start");
    const ssize_t got = read(fd, &c, 1);
    if (got <= 0) throw std::runtime_error("fake support server ended before it started: " + line);
    if (c == '\n') return line;
    line += c;
  }
}

// libcurl write callback: appends each received chunk to the std::string given as write data and
// reports every byte as taken, so the transfer goes on.
size_t appendTo(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

FakeSupportServer::FakeSupportServer(std::vector<std::string> arguments) {
  int pipeEnds[2];
  // O_CLOEXEC keeps both pipe ends out of the child; only the dup2 copy on its stdout survives the
  // exec.
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> words{"/usr/bin/python3", FAKE_SUPPORT_SERVER};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // The server makes its folder in TMPDIR: ours.
  std::string tmpdir = "TMPDIR=" + folder_.str();
  std::vector<char*> envp;
  // The environment is copied by pointer, leaving out any TMPDIR entry, so the child sees exactly
  // one, ours; tmpdir must stay alive until posix_spawn returns.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::string_view(*entry).substr(0, 7) != "TMPDIR=") envp.push_back(*entry);
  }
  envp.push_back(tmpdir.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
  // posix_spawn does no PATH search, so the interpreter is given by its absolute path.
  const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end at once, so read sees end of file as soon as the child exits
  // instead of blocking.
  close(pipeEnds[1]);
  if (spawned != 0) {
    close(pipeEnds[0]);
    throw std::runtime_error("cannot start the fake support server");
  }
  try {
    const auto first = nlohmann::json::parse(readFirstLine(pipeEnds[0]));
    port = first.at("port").get<int>();
    url = first.at("url").get<std::string>();
    caFile = first.at("ca").get<std::string>();
    certificateName_ = first.at("name").get<std::string>();
  } catch (...) {
    // On a bad first line the child is killed and reaped before rethrowing; the destructor does
    // not run for a failed constructor, and folder_ is removed only afterwards.
    close(pipeEnds[0]);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    throw;
  }
  close(pipeEnds[0]);
}

FakeSupportServer::~FakeSupportServer() {
  if (pid_ > 0) {
    // Stop, then wait, so the server has ended before folder_ is removed after this body.
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

std::string FakeSupportServer::call(const std::string& path, const std::string* postBody) const {
  curl::EasyHandle easy(curl_easy_init());
  curl::StringList headers;
  // Under the certificate's own name, so that the control calls also reach
  // a server whose certificate names another host.
  const std::string target = "https://" + certificateName_ + ":" + std::to_string(port) + path;
  const std::string connectTo = "::127.0.0.1:";
  curl::StringList connectTargets;
  curl::appendString(connectTargets, connectTo.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_CONNECT_TO, connectTargets.get());
  std::string answerBody;
  curl_easy_setopt(easy.get(), CURLOPT_URL, target.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_CAINFO, caFile.c_str());
  // Control calls ignore any proxy in the environment, which some tests set on purpose.
  curl_easy_setopt(easy.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &appendTo);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &answerBody);
  if (postBody != nullptr) {
    curl::appendString(headers, "Content-Type: application/json");
    curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());
    // The size is set so libcurl does not measure the body with strlen; postBody and headers must
    // stay alive until curl_easy_perform returns.
    curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(postBody->size()));
    curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, postBody->c_str());
  }
  const CURLcode result = curl_easy_perform(easy.get());
  long status = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
  // Any status but 200 fails the control call, as does a transport error.
  if (result != CURLE_OK || status != 200) {
    throw std::runtime_error("fake support server control " + path + " failed: " + curl_easy_strerror(result));
  }
  return answerBody;
}

void FakeSupportServer::answer(const nlohmann::json& answers) const {
  const std::string body = answers.dump();
  call("/_control", &body);
}

nlohmann::json FakeSupportServer::requests() const { return nlohmann::json::parse(call("/_requests", nullptr)); }

void FakeSupportServer::release(const std::string& name) const {
  const std::string body = nlohmann::json{{"name", name}}.dump();
  call("/_release", &body);
}

void FakeSupportServer::reset() const {
  const std::string body = "{}";
  call("/_reset", &body);
}

}  // namespace kiv_daemon::testing
