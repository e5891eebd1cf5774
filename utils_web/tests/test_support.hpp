#pragma once
// Shared pieces of the utils_web tests: a server running on its own loop thread,
// raw clients over POSIX sockets (so paths reach the server exactly as written),
// a log capture and a throw-away folder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "test_support/files.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_dir.hpp"
#include "utils_base/event_loop.hpp"
#include "utils_base/logger.hpp"
#include "utils_web/application.hpp"
#include "utils_web/server.hpp"

namespace utils_web::testing {

inline constexpr const char* kSecret = "test-cookie-secret";
// How long a test waits for something that should come at once before it
// calls it a hang: generous, so that a loaded machine is not taken for a fault.
inline constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(60);

using test_support::LogCapture;
using test_support::TempDir;
using test_support::writeFile;

// A started server whose loop runs on a thread of its own; the test thread is the client.
template <class Server>
class LiveServer {
 public:
  explicit LiveServer(RunOptions options = {}, std::unique_ptr<Server> server = nullptr)
      : server_(server ? std::move(server) : std::make_unique<Server>()) {
    options.io_context = &ioc_;
    options.blocking = false;
    if (options.listen_address.empty()) options.listen_address = "127.0.0.1";
    if (!options.cookie_secret) options.cookie_secret = kSecret;
    if (!options.rootpath) options.rootpath = root_.str();
    server_->run(options);
    port_ = server_->application()->boundPort();
    thread_ = std::thread([this] { utils_base::runEventLoop(ioc_); });
  }
  ~LiveServer() {
    work_.reset();
    ioc_.stop();
    thread_.join();
  }

  Server& server() { return *server_; }
  int port() const { return port_; }
  const TempDir& root() const { return root_; }

  // Runs `fn` on the server's loop and waits for its result.
  template <class F>
  auto onLoop(F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    boost::asio::post(ioc_, [&task] { task(); });
    return result.get();
  }

 private:
  TempDir root_;
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{ioc_.get_executor()};
  std::unique_ptr<Server> server_;
  std::thread thread_;
  int port_ = 0;
};

// Thrown by Socket::receiveExactly when the peer is silent for the whole wait.
struct NothingCame : std::runtime_error {
  NothingCame() : std::runtime_error("nothing came") {}
};

class Socket {
 public:
  // `from`: the loopback address to connect from (any of 127.0.0.0/8), so
  // that one test can play several clients. `small_window`: a client whose
  // side takes in a few KiB only, so that the server's writes soon wait for
  // it to read.
  explicit Socket(int port, const char* from = nullptr, bool small_window = false) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (from) bindSource(from);
    if (small_window) {
      // Before connecting: both are offered to the server then. Small segments
      // keep the server's own send buffer small too, which on loopback grows
      // to megabytes otherwise.
      int receive_buffer = 4096;
      int segment = 536;
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
      ::setsockopt(fd_, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  // From IPv6 address `from` to `to`, both on the interface numbered `scope`
  // (a link-local address needs it); the source port is the one bind picks,
  // so this is for a network of the test's own.
  Socket(int port, const char* from, const char* to, unsigned scope) {
    fd_ = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    local.sin6_scope_id = scope;
    sockaddr_in6 remote = local;
    remote.sin6_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET6, from, &local.sin6_addr) != 1 || ::inet_pton(AF_INET6, to, &remote.sin6_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
      ::close(fd_);
      throw std::runtime_error(std::string("connect from ") + from + " to " + to);
    }
  }
  ~Socket() { ::close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  void send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send");
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Up to `max` bytes; empty at end of stream; nullopt when nothing came within `timeout`.
  std::optional<std::string> receive(std::chrono::milliseconds timeout = kPatience, std::size_t max = 65536) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    std::string buffer(max, '\0');
    ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buffer;
  }
  std::string receiveAll(std::chrono::milliseconds timeout = kPatience) {
    std::string all;
    while (auto chunk = receive(timeout)) {
      if (chunk->empty()) break;
      all += *chunk;
    }
    return all;
  }
  // Receives until `bytes` are buffered; throws at the end of the stream.
  std::string receiveExactly(std::size_t bytes, std::chrono::milliseconds timeout = kPatience) {
    while (pending_.size() < bytes) {
      auto chunk = receive(timeout);
      if (!chunk) throw NothingCame();
      if (chunk->empty()) throw std::runtime_error("connection ended");
      pending_ += *chunk;
    }
    std::string out = pending_.substr(0, bytes);
    pending_.erase(0, bytes);
    return out;
  }
  std::string& pending() { return pending_; }
  // Ends the sending half: the server reads end of stream, the answer can still come.
  void shutdownSend() { ::shutdown(fd_, SHUT_WR); }
  int fd() const { return fd_; }

 private:
  // A port of our own below the ephemeral range: a port picked by bind() from
  // that range could be the one another test was just handed to listen on.
  // Tests running at once may bind the same address and port (SO_REUSEADDR),
  // as they connect to servers of their own.
  void bindSource(const char* from) {
    static unsigned next = 20000 + static_cast<unsigned>(::getpid()) % 12000;
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    for (int attempt = 0; attempt < 100; ++attempt) {
      local.sin_port = htons(static_cast<uint16_t>(20000 + next++ % 12000));
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) return;
    }
    throw std::runtime_error("bind");
  }

  int fd_ = -1;
  std::string pending_;
};

struct HttpResponse {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

inline HttpResponse parseResponse(const std::string& raw) {
  HttpResponse r;
  std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  std::istringstream head(raw.substr(0, end));
  std::string line;
  std::getline(head, line);
  if (line.size() > 12) r.status = std::stoi(line.substr(9, 3));
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers.emplace(name, line.substr(colon + 2));
  }
  r.body = raw.substr(end + 4);
  return r;
}

// Sends `raw` as it stands on a fresh connection and returns everything the
// server sends until it closes.
inline std::string exchange(int port, const std::string& raw, bool end_sending = false) {
  Socket socket(port);
  try {
    socket.send(raw);
  } catch (const std::runtime_error&) {
    // The server may answer and stop reading before all is sent.
  }
  if (end_sending) socket.shutdownSend();
  return socket.receiveAll();
}

// How many responses a stream of answers holds.
inline std::size_t countResponses(const std::string& raw) {
  std::size_t count = 0;
  for (std::size_t at = raw.find("HTTP/1."); at != std::string::npos; at = raw.find("HTTP/1.", at + 1)) ++count;
  return count;
}

// One request on a fresh connection (closed after the answer); `extra` holds
// further header lines, each ending in "\r\n".
inline HttpResponse request(int port, const std::string& method, const std::string& target,
                            const std::string& extra = "", const std::string& body = "", const char* from = nullptr) {
  Socket socket(port, from);
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra;
  if (!body.empty() || method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  try {
    socket.send(text + "\r\n" + body);
  } catch (const std::runtime_error&) {
    // The server may answer and stop reading before the whole body is sent.
  }
  return parseResponse(socket.receiveAll());
}

}  // namespace utils_web::testing
