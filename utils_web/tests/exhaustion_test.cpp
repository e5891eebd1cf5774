// Clients that try to use the server up: more connections than it can hold,
// bodies that together would fill memory, readers too slow or stalled.
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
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
    addWebSocketHandler("onWebSocketMessage_live", {.any_member = true},
                        [](WebSocketHandler&, const nlohmann::json&) { return nlohmann::json(); });
  }
  void onWebSocketClose(WebSocketHandler&) override { ++websockets_closed; }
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
  int websockets_closed = 0;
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
// `places`, when given, replaces the places that limit leaves. The parent owns
// the server's folder: the child is killed, so it never removes anything.
class ChildServer {
 public:
  explicit ChildServer(rlim_t open_files, std::size_t places = 0) {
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
      if (places) server.application()->limits.max_connections = places;
      // UndefinedBehaviorSanitizer checks a polymorphic access it has not met
      // before through a pipe: with every descriptor taken it cannot, and
      // reports a fault that is not there. The error kinds that come while
      // they are all taken (a failed accept, a client gone) are met here first.
      for (const boost::system::error_code met : {boost::system::error_code(boost::asio::error::no_descriptors),
                                                  boost::system::error_code(boost::asio::error::eof)}) {
        (void)met.message();
      }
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
  // Its open descriptors numbered below `limit`.
  std::size_t openFilesBelow(std::size_t limit) const {
    std::size_t count = 0;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec)) {
      if (std::stoul(fd.path().filename().string()) < limit) ++count;
    }
    return count;
  }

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

// One host may pick any address in its /64, so that is what counts; where a
// /64 is shared by design, the whole address does.
TEST(Exhaustion, ClientAddressKeys) {
  struct Case {
    const char* address;
    const char* counted_as;
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.8", "192.0.2.8"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"fd00:1:2:3::9", "fd00:1:2:3::/64"},   // unique-local: one network's, as a global one
      {"fec0::1", "fec0::/64"},               // just past link-local
      {"fe80::2", "fe80::2"},                 // link-local: every link's /64 is fe80::/64
      {"fe80::3", "fe80::3"},
      {"febf::1:2:3:4", "febf::1:2:3:4"},
      {"::1", "::1"},
      {"64:ff9b::c000:207", "64:ff9b::c000:207"},  // NAT64: the low bits are an IPv4 client
      {"2001:0:4136:e378:8000:63bf:3fff:fdd2", "2001:0:4136:e378:8000:63bf:3fff:fdd2"},  // Teredo
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clientAddressText(clientAddressKey(boost::asio::ip::make_address(c.address))), c.counted_as) << c.address;
  }
  // Counted alike exactly when shown alike.
  for (const auto& a : cases) {
    for (const auto& b : cases) {
      EXPECT_EQ(clientAddressKey(boost::asio::ip::make_address(a.address)) ==
                    clientAddressKey(boost::asio::ip::make_address(b.address)),
                std::string_view(a.counted_as) == b.counted_as)
          << a.address << " " << b.address;
    }
  }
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

// Clients that send pipelined requests for long answers and then read
// nothing, from more addresses than the places hold: the server is full of
// answers that cannot be written, yet another client is served every time,
// and so is an attacker's newest request that reads its answer.
TEST(Exhaustion, ClientsThatStopReadingDoNotLockOthersOut) {
  ChildServer child(128);  // 64 places, 16 for one address when full; an answer may stall 10 minutes
  ASSERT_NE(child.port(), 0);
  std::string pipelined;
  for (int i = 0; i < 4; ++i) pipelined += "GET /big?bytes=65536 HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<std::string> attackers;
  for (int i = 10; i < 26; ++i) attackers.push_back("127.0.0." + std::to_string(i));
  std::deque<std::vector<std::unique_ptr<Socket>>> rounds;
  auto flood = [&] {
    std::vector<std::unique_ptr<Socket>> round;
    for (const std::string& from : attackers) {
      for (int i = 0; i < 6; ++i) {
        round.push_back(std::make_unique<Socket>(child.port(), from.c_str(), true));
        round.back()->send(pipelined);
      }
    }
    rounds.push_back(std::move(round));
    if (rounds.size() > 2) rounds.pop_front();
  };
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    flood();
    flood();
    // Accepted after the whole flood: once answered, the flood has been let in.
    EXPECT_EQ(request(child.port(), "GET", "/hello", "", "", "127.0.0.8").body, "hello 0");
  }
  EXPECT_EQ(request(child.port(), "GET", "/hello", "", "", attackers[0].c_str()).body, "hello 0")
      << "the attacker's newest";
  EXPECT_TRUE(child.alive());
}

// A server with more places than descriptors: once accepting fails for want
// of one, it waits and tries again, and serves the next client as soon as
// those holding the descriptors are gone.
TEST(Exhaustion, AcceptingGoesOnWhenTheOpenFilesRunOut) {
  const std::size_t open_files = 64;
  ChildServer child(open_files, 256);
  ASSERT_NE(child.port(), 0);
  {
    std::vector<std::unique_ptr<Socket>> silent;
    for (int i = 0; i < 100; ++i) silent.push_back(std::make_unique<Socket>(child.port()));
    for (const auto give_up = std::chrono::steady_clock::now() + kPatience;
         child.openFilesBelow(open_files) < open_files && std::chrono::steady_clock::now() < give_up;) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(child.openFilesBelow(open_files), open_files) << "every descriptor taken";
    std::this_thread::sleep_for(300ms);  // accepting fails, pauses, fails again
  }
  Socket next(child.port());
  next.send("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(parseResponse(next.receiveAll(20s)).body, "hello 0");
  EXPECT_TRUE(child.alive());
}

// Runs `body` on a thread of its own in a network namespace of its own, whose
// loopback interface also has the IPv6 `addresses`. Returns why that could
// not be made here, empty once `body` ran.
std::string inNetworkOfItsOwn(const std::vector<std::string>& addresses, const std::function<void()>& body) {
  std::string why;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      why = std::string("no network namespace of its own: ") + std::strerror(errno);
      return;
    }
    std::string command = "ip link set lo up";
    for (const auto& address : addresses) command += " && ip -6 addr add " + address + "/64 dev lo nodad";
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
      why = "\"" + command + "\" failed";
      return;
    }
    body();
  }).join();
  return why;
}

// Every link-local client has the /64 fe80::/64: counted by its whole
// address, a neighbour that floods the server competes only with itself, and
// another host on the link is served, even a request it sends slowly.
TEST(Exhaustion, LinkLocalNeighboursHaveSharesOfTheirOwn) {
  const std::string why = inNetworkOfItsOwn({"fe80::1", "fe80::2", "fe80::3", "fe80::4"}, [] {
    LiveServer<HoldServer> live(RunOptions{.listen_address = "::"});
    Application& app = *live.server().application();
    live.onLoop([&] { app.limits.max_connections = 16; });  // 4 places for one address when full
    const unsigned lo = ::if_nametoindex("lo");
    Socket slow(live.port(), "fe80::3", "fe80::1", lo);
    slow.send("GET /hello HTTP/1.1\r\nHo");
    ASSERT_TRUE(waitOnLoop(live, [&] { return app.connections.open() == 1; }));
    LogCapture capture;
    std::vector<std::unique_ptr<Socket>> flood;
    for (int i = 0; i < 40; ++i) {
      flood.push_back(std::make_unique<Socket>(live.port(), "fe80::2", "fe80::1", lo));
      flood.back()->send("G");
    }
    Socket probe(live.port(), "fe80::4", "fe80::1", lo);
    probe.send("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(parseResponse(probe.receiveAll()).body, "hello 0");
    slow.send("st: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(parseResponse(slow.receiveAll()).body, "hello 0");
    const std::string log = live.onLoop([&] { return capture.text(); });
    EXPECT_NE(log.find("waiting on their clients (the last from fe80::2)"), std::string::npos) << log;
  });
  if (!why.empty()) GTEST_SKIP() << why << " (ClientAddressKeys covers the keys alone)";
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

// A full server keeps each address a quarter of the places: one that holds
// less takes a place from the biggest holder, one that holds its share only
// from itself, and gets 503 when all of its own are busy answering.
TEST(Exhaustion, AFullServerKeepsEachAddressItsShare) {
  LiveServer<HoldServer> live;
  Application& app = *live.server().application();
  live.onLoop([&] { app.limits.max_connections = 8; });  // the default share: 2 places
  auto open = [&](std::size_t n) { return waitOnLoop(live, [&] { return app.connections.open() == n; }); };
  std::vector<std::unique_ptr<Socket>> busy;
  auto hold = [&] {
    busy.push_back(std::make_unique<Socket>(live.port(), "127.0.0.2"));
    busy.back()->send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  };
  std::vector<std::unique_ptr<Socket>> waiting;
  auto wait = [&] {
    waiting.push_back(std::make_unique<Socket>(live.port(), "127.0.0.3"));
    waiting.back()->send("GET /hel");
  };
  hold();
  ASSERT_TRUE(waitOnLoop(live, [&] { return live.server().held == 1; }));
  for (int i = 0; i < 7; ++i) wait();
  ASSERT_TRUE(open(8));
  LogCapture capture;
  EXPECT_EQ(request(live.port(), "GET", "/hello", "", "", "127.0.0.2").status, 200) << "one place below its share";
  ASSERT_TRUE(open(7));
  hold();
  ASSERT_TRUE(waitOnLoop(live, [&] { return live.server().held == 2 && app.connections.open() == 8; }));
  EXPECT_EQ(request(live.port(), "GET", "/hello", "", "", "127.0.0.2").status, 503) << "its share busy answering";
  EXPECT_EQ(request(live.port(), "GET", "/hello", "", "", "127.0.0.4").status, 200);
  ASSERT_TRUE(open(7));
  wait();
  ASSERT_TRUE(open(8));
  EXPECT_EQ(request(live.port(), "GET", "/hello", "", "", "127.0.0.3").status, 200) << "from its own";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(waiting[i]->receive(), "") << i << ": the longest waiting gave way";
  EXPECT_EQ(waiting[3]->receive(0ms), std::nullopt);
  waiting[3]->send("lo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(parseResponse(waiting[3]->receiveAll()).body, "hello 0");

  const std::string log = live.onLoop([&] { return capture.text(); });
  EXPECT_NE(log.find("connections refused from 127.0.0.2: all its 2 places busy (1 refused)"), std::string::npos) << log;
  EXPECT_NE(log.find("connections closed to admit newcomers: 1 waiting on their clients (the last from 127.0.0.3)"),
            std::string::npos) << log;
  live.onLoop([&] {
    for (auto* timer : live.server().holds) timer->cancel();
  });
}

// Many clients behind one address (a reverse proxy): while places are free,
// it holds more than its share, WebSockets and requests being answered alike,
// and its next request is served. Once the server is full, its longest idle
// WebSocket gives way to it.
TEST(Exhaustion, AnAddressMayHoldMoreThanItsShareWhilePlacesAreFree) {
  LiveServer<HoldServer> live;
  Application& app = *live.server().application();
  live.onLoop([&] { app.limits.max_connections = 256; });  // 64 places for one address when full
  const char* proxy = "127.0.0.2";
  std::vector<std::unique_ptr<Socket>> websockets;
  for (int i = 0; i < 40; ++i) {
    websockets.push_back(std::make_unique<Socket>(live.port(), proxy));
    websockets.back()->send("GET /ws/live HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    ASSERT_EQ(parseResponse(websockets.back()->receive().value_or("")).status, 101) << i;
  }
  std::vector<std::unique_ptr<Socket>> busy;
  for (int i = 0; i < 30; ++i) {
    busy.push_back(std::make_unique<Socket>(live.port(), proxy));
    busy.back()->send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  ASSERT_TRUE(waitOnLoop(live, [&] { return live.server().held == 30; }));
  EXPECT_EQ(request(live.port(), "GET", "/hello", "", "", proxy).status, 200) << "70 of 256 places held";

  ASSERT_TRUE(waitOnLoop(live, [&] { return app.connections.open() == 70; }));
  live.onLoop([&] { app.limits.max_connections = 70; });
  EXPECT_EQ(request(live.port(), "GET", "/hello", "", "", proxy).status, 200) << "full";
  EXPECT_EQ(websockets.front()->receive(), "") << "the longest idle WebSocket gave way";
  EXPECT_TRUE(waitOnLoop(live, [&] { return live.server().websockets_closed == 1; }));
  EXPECT_EQ(websockets[1]->receive(0ms), std::nullopt);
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
