// Clients that try to use the server up: more connections than it can hold,
// bodies that together would fill memory, readers too slow or stalled.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <deque>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "test_support.hpp"

namespace utils_web {
namespace {

using namespace utils_web::testing;
using namespace std::chrono_literals;

class HoldServer : public SimpleWebServer {
 public:
  HoldServer() : SimpleWebServer("holdapp") {
    addHandler("onWebGet_hello", &HoldServer::hello);
    addHandler("onWebPost_hello", &HoldServer::hello);
    addHandler("onWebGet_hold", &HoldServer::hold);
    addHandler("onWebGet_big", &HoldServer::big);
  }
  void hello(MainHandler& h) { h.write("hello " + std::to_string(h.request().body.size())); }
  // Keeps its connection busy until `released` is cancelled.
  boost::asio::awaitable<void> hold(MainHandler& h) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
    holds.push_back(&timer);
    ++held;
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    std::erase(holds, &timer);
    h.write("released");
  }
  void big(MainHandler& h) { h.write(std::string(std::stoul(h.get_argument("bytes")), 'x')); }

  std::vector<boost::asio::steady_timer*> holds;
  int held = 0;
};

// Waits, with a generous hang limit, until `done` holds on the server's loop.
template <class F>
bool waitOnLoop(LiveServer<HoldServer>& live, F done) {
  for (int i = 0; i < 2000; ++i) {
    if (live.onLoop(done)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A server in a child process whose open-files limit is `open_files`: the
// clients here hold descriptors of their own, and must not share its limit.
// The parent owns the server's folder: the child is killed, so it never
// removes anything.
class ChildServer {
 public:
  explicit ChildServer(rlim_t open_files) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      rlimit limit{};
      ::getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = open_files;
      ::setrlimit(RLIMIT_NOFILE, &limit);
      boost::asio::io_context ioc;
      HoldServer server;
      server.run({.port = 0, .blocking = false, .rootpath = root_.str(), .io_context = &ioc,
                  .listen_address = "127.0.0.1", .cookie_secret = kSecret});
      server.application()->limits.request_deadline = 600s;
      const int port = server.application()->boundPort();
      (void)!::write(fds[1], &port, sizeof port);
      ::close(fds[1]);
      ioc.run();
      ::_exit(0);
    }
    ::close(fds[1]);
    if (::read(fds[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    ::close(fds[0]);
  }
  ~ChildServer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }
  bool alive() const { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  TempDir root_;
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST(Exhaustion, ConnectionCapKeepsRoomUnderTheOpenFilesLimit) {
  struct Case {
    std::size_t open_files;
    std::size_t cap;
  };
  const Case cases[] = {{64, 32}, {128, 64}, {1024, 768}, {20000, 18976}, {1 << 20, (1 << 20) - 1024}};
  for (const auto& c : cases) EXPECT_EQ(connectionCapForOpenFiles(c.open_files), c.cap) << c.open_files;
}

TEST(Exhaustion, SilentConnectionsBeyondTheCapDoNotLockOthersOut) {
  ChildServer child(128);  // a cap of 64 connections
  ASSERT_NE(child.port(), 0);
  std::vector<std::unique_ptr<Socket>> silent;
  for (int i = 0; i < 200; ++i) silent.push_back(std::make_unique<Socket>(child.port()));
  // The request deadline is 10 minutes: only giving way to newcomers lets this through.
  HttpResponse r = request(child.port(), "GET", "/hello");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello 0");
  // Those that gave way were closed, oldest first.
  EXPECT_EQ(silent.front()->receive(10s), "");
  EXPECT_TRUE(child.alive());
}

// Clients that open connections and send one byte of a request on each, again
// as each is closed, from more addresses than the places hold: the server is
// full of their partial requests, yet another client is served every time,
// even a request it sends slowly meanwhile, and so is an attacker's newest.
TEST(Exhaustion, PartialRequestsDoNotLockOthersOut) {
  ChildServer child(128);  // 64 places, 16 for one address; requests may take 10 minutes
  ASSERT_NE(child.port(), 0);
  // Each floods with fewer connections than its share: the server is full, and
  // the places are taken from others.
  std::vector<std::string> attackers;
  for (int i = 10; i < 22; ++i) attackers.push_back("127.0.0." + std::to_string(i));
  std::deque<std::vector<std::unique_ptr<Socket>>> rounds;
  auto flood = [&] {
    std::vector<std::unique_ptr<Socket>> round;
    for (const std::string& from : attackers) {
      for (int i = 0; i < 12; ++i) {
        round.push_back(std::make_unique<Socket>(child.port(), from.c_str()));
        round.back()->send("G");
      }
    }
    rounds.push_back(std::move(round));
    if (rounds.size() > 2) rounds.pop_front();  // the server closed those long ago
  };
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    flood();
    Socket slow(child.port(), "127.0.0.9");
    slow.send("GET /hello HTTP/1.1\r\nHo");
    flood();
    // Accepted after the whole flood: once it is answered, the flood has been let in.
    EXPECT_EQ(request(child.port(), "GET", "/hello", "", "", "127.0.0.8").body, "hello 0");
    slow.send("st: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(parseResponse(slow.receiveAll()).body, "hello 0");
  }
  EXPECT_EQ(request(child.port(), "GET", "/hello", "", "", attackers[0].c_str()).body, "hello 0")
      << "the attacker's newest";
  EXPECT_TRUE(child.alive());
}

// The places are set by what memory a full server may take, not by the
// open-files limit, which the daemon raises as far as it goes.
TEST(Exhaustion, PlacesStayFewUnderAHighOpenFilesLimit) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 4096) {
    GTEST_SKIP() << "the hard open-files limit (" << limit.rlim_max << ") cannot be raised to 4096";
  }
  ChildServer child(4096);  // room for 3072 connections by descriptors
  ASSERT_NE(child.port(), 0);
  std::vector<std::unique_ptr<Socket>> waiting;
  for (int i = 0; i < 320; ++i) {
    waiting.push_back(std::make_unique<Socket>(child.port(), ("127.0.0." + std::to_string(30 + i / 64)).c_str()));
    waiting.back()->send("G");
  }
  // Accepted after all of them: once answered, every one was let in.
  EXPECT_EQ(request(child.port(), "GET", "/hello", "", "", "127.0.0.40").body, "hello 0");
  // 256 places: 64 of the 320 gave way, and one more for the last request.
  std::size_t closed = 0;
  std::vector<bool> seen(waiting.size());
  for (const auto give_up = std::chrono::steady_clock::now() + kPatience;
       closed < 64 && std::chrono::steady_clock::now() < give_up; std::this_thread::sleep_for(10ms)) {
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      if (!seen[i] && waiting[i]->receive(0ms) == "") {
        seen[i] = true;
        ++closed;
      }
    }
  }
  EXPECT_GE(closed, 64u);
  EXPECT_LE(closed, 65u);
}

// An address whose places are all busy answering gets 503 alone; among its
// waiting connections, the oldest gives way to its newcomer.
TEST(Exhaustion, EachAddressHasItsShareOfThePlaces) {
  LiveServer<HoldServer> live;
  Application& app = *live.server().application();
  live.onLoop([&] {
    app.limits.max_connections = 8;
    app.limits.max_connections_per_address = 2;
  });
  std::vector<std::unique_ptr<Socket>> busy;
  for (int i = 0; i < 2; ++i) {
    busy.push_back(std::make_unique<Socket>(live.port(), "127.0.0.2"));
    busy.back()->send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  ASSERT_TRUE(waitOnLoop(live, [&] { return live.server().held == 2; }));
  LogCapture capture;
  EXPECT_EQ(request(live.port(), "GET", "/hello", "", "", "127.0.0.2").status, 503);
  EXPECT_EQ(request(live.port(), "GET", "/hello", "", "", "127.0.0.3").status, 200);

  Socket older(live.port(), "127.0.0.3");
  older.send("GET /hel");
  Socket newer(live.port(), "127.0.0.3");
  newer.send("GET /hel");
  ASSERT_TRUE(waitOnLoop(live, [&] { return app.connections.open() == 4; }));
  EXPECT_EQ(request(live.port(), "GET", "/hello", "", "", "127.0.0.3").status, 200);
  EXPECT_EQ(older.receive(), "") << "the longest waiting gave way";
  newer.send("lo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(parseResponse(newer.receiveAll()).body, "hello 0");

  const std::string log = live.onLoop([&] { return capture.text(); });
  EXPECT_NE(log.find("connections refused from 127.0.0.2: all its 2 places busy (1 refused)"), std::string::npos) << log;
  EXPECT_NE(log.find("connections closed to admit newcomers: 1 waiting for a request (the last from 127.0.0.3)"),
            std::string::npos) << log;
  live.onLoop([&] {
    for (auto* timer : live.server().holds) timer->cancel();
  });
}

TEST(Exhaustion, BusyConnectionsAtTheCapGetServiceUnavailable) {
  LiveServer<HoldServer> live;
  live.onLoop([&] {
    live.server().application()->limits.max_connections = 4;
    live.server().application()->limits.max_connections_per_address = 8;
  });
  std::vector<std::unique_ptr<Socket>> busy;
  for (int i = 0; i < 4; ++i) {
    busy.push_back(std::make_unique<Socket>(live.port()));
    busy.back()->send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  ASSERT_TRUE(waitOnLoop(live, [&] { return live.server().held == 4; }));
  LogCapture capture;
  EXPECT_EQ(request(live.port(), "GET", "/hello").status, 503);
  EXPECT_NE(live.onLoop([&] { return capture.text(); }).find("connections refused: all 4 busy"), std::string::npos);
  live.onLoop([&] {
    for (auto* timer : live.server().holds) timer->cancel();
  });
  for (auto& socket : busy) EXPECT_NE(socket->receive().value_or("").find("released"), std::string::npos);
  EXPECT_EQ(request(live.port(), "GET", "/hello").status, 200) << "the places are free again";
}

TEST(Exhaustion, BodiesShareOneBudget) {
  LiveServer<HoldServer> live;
  Application& app = *live.server().application();
  live.onLoop([&] { app.limits.body_budget = 2 * 1024 * 1024; });
  const std::string head = "POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n";
  Socket first(live.port());
  Socket second(live.port());
  first.send(head + "partial");
  second.send(head + "partial");
  ASSERT_TRUE(waitOnLoop(live, [&] { return app.body_budget.used() == 2u * 1024 * 1024; }));

  EXPECT_EQ(request(live.port(), "POST", "/hello", "", "small").status, 503);
  const std::string chunked = exchange(live.port(),
                                       "POST /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                       "1\r\nz\r\n0\r\n\r\n");
  EXPECT_EQ(parseResponse(chunked).status, 503);

  first.send(std::string(1048576 - 7, 'a'));
  EXPECT_EQ(parseResponse(first.receive().value_or("")).body, "hello 1048576");
  EXPECT_EQ(request(live.port(), "POST", "/hello", "", "small").body, "hello 5") << "room given back";
  second.send(std::string(1048576 - 7, 'a'));
  EXPECT_EQ(parseResponse(second.receive().value_or("")).body, "hello 1048576");
  ASSERT_TRUE(waitOnLoop(live, [&] { return app.body_budget.used() == 0; }));

  // Chunks count as they come: a chunked body that grows past the room left.
  live.onLoop([&] { app.limits.body_budget = 1000; });
  std::string growing = "POST /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 3; ++i) growing += "1f4\r\n" + std::string(500, 'c') + "\r\n";
  EXPECT_EQ(parseResponse(exchange(live.port(), growing + "0\r\n\r\n")).status, 503);
}

// A client socket with a small receive buffer, so that the server's writes
// wait for it to read.
class SlowReader {
 public:
  explicit SlowReader(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 64 * 1024;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
  }
  ~SlowReader() { ::close(fd_); }
  void send(const std::string& text) { (void)!::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }
  // Reads `bytes` pieces with a pause after each, until the server closes.
  std::size_t readAll(std::size_t bytes, std::chrono::milliseconds pause) {
    std::size_t total = 0;
    std::string buffer(bytes, '\0');
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) break;
      ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
      std::this_thread::sleep_for(pause);
    }
    return total;
  }

 private:
  int fd_ = -1;
};

TEST(Exhaustion, SlowReaderGetsAllOfALongAnswer) {
  LiveServer<HoldServer> live;
  live.onLoop([&] { live.server().application()->limits.request_deadline = 1s; });
  const std::size_t bytes = 16 * 1024 * 1024;
  SlowReader reader(live.port());
  reader.send("GET /big?bytes=" + std::to_string(bytes) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const auto start = std::chrono::steady_clock::now();
  // At most 64 KiB every 10 ms: 2.56 s at least, well past the 1 s deadline,
  // yet the server's sends keep moving.
  const std::size_t received = reader.readAll(64 * 1024, 10ms);
  EXPECT_GT(received, bytes);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
}

TEST(Exhaustion, StalledReaderIsCutOffAndLogged) {
  LiveServer<HoldServer> live;
  live.onLoop([&] { live.server().application()->limits.request_deadline = 1s; });
  LogCapture capture;
  SlowReader reader(live.port());
  reader.send("GET /big?bytes=33554432 HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(waitOnLoop(live, [&] { return capture.text().find("response cut short after ") != std::string::npos; }));
  const std::string log = live.onLoop([&] { return capture.text(); });
  EXPECT_NE(log.find(" bytes: 200 GET /big?bytes=33554432 (127.0.0.1): "), std::string::npos) << log;
}

}  // namespace
}  // namespace utils_web
