// A server whose memory runs out: the connection that could not get memory
// ends, the listener and every other connection go on, and once memory is
// back everything is served as before. Allocation is made to fail on the
// server's loop thread by the replaced allocator of this test program.
#include <gtest/gtest.h>

#include "failing_allocator.hpp"
#include "test_support.hpp"

namespace utils_web {
namespace {

using namespace utils_web::testing;
using failing_allocator::Source;

class HelloServer : public SimpleWebServer {
 public:
  HelloServer() : SimpleWebServer("helloapp") {
    addHandler("onWebGet_hello", &HelloServer::hello);
    addHandler("onWebPost_hello", &HelloServer::hello);
  }
  void hello(MainHandler& h) { h.write("hello " + std::to_string(h.request().body.size())); }
};

// Either a whole answer or the end of the connection must come: a connection
// left hanging would be a leak the client cannot see the end of.
std::string answerOrClose(Socket& socket) {
  std::string all;
  for (;;) {
    std::optional<std::string> chunk = socket.receive();
    if (!chunk) return "hang";
    if (chunk->empty()) return all;
    all += *chunk;
  }
}

const std::string kHello = "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

TEST(AllocationFailure, ConnectionSetUpWithoutMemoryEndsThatConnectionOnly) {
  LiveServer<HelloServer> live;
  LogCapture capture;
  // The frames of new coroutines can no longer be had, as when the address
  // space is used up; many clients at once need frames the last ones did not leave.
  live.onLoop([] { failing_allocator::arm(Source::AlignedAlloc, 512, 10); });
  std::vector<std::unique_ptr<Socket>> clients;
  for (int i = 0; i < 40; ++i) {
    clients.push_back(std::make_unique<Socket>(live.port()));
    clients.back()->send(kHello);
  }
  std::size_t answered = 0;
  for (auto& client : clients) {
    const std::string answer = answerOrClose(*client);
    ASSERT_NE(answer, "hang");
    if (!answer.empty()) {
      EXPECT_EQ(parseResponse(answer).body, "hello 0");
      ++answered;
    }
  }
  live.onLoop([] { failing_allocator::disarm(); });
  EXPECT_GT(failing_allocator::failures(), 0u);
  EXPECT_EQ(request(live.port(), "GET", "/hello").body, "hello 0") << "the listener goes on";
  EXPECT_NE(live.onLoop([&] { return capture.text(); }).find("accepting a connection failed (1 times): std::bad_alloc"),
            std::string::npos) << live.onLoop([&] { return capture.text(); });
}

TEST(AllocationFailure, FloodOfLargeHeadsAndBodiesWithoutMemory) {
  LiveServer<HelloServer> live;
  LogCapture capture;
  // Large buffers can no longer be had; small ones still can.
  const std::size_t before = failing_allocator::failures();
  live.onLoop([] { failing_allocator::arm(Source::OperatorNew, 32 * 1024, std::size_t(-1)); });
  std::vector<std::unique_ptr<Socket>> flood;
  for (int i = 0; i < 20; ++i) {
    flood.push_back(std::make_unique<Socket>(live.port()));
    flood.back()->send("GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(60 * 1024, 'h'));
    flood.push_back(std::make_unique<Socket>(live.port()));
    flood.back()->send("POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n" + std::string(1000, 'b'));
  }
  for (auto& socket : flood) EXPECT_EQ(answerOrClose(*socket), "") << "ended, without an answer";
  // Meanwhile small requests are served.
  EXPECT_EQ(request(live.port(), "GET", "/hello").body, "hello 0");
  live.onLoop([] { failing_allocator::disarm(); });
  EXPECT_GE(failing_allocator::failures() - before, 40u);
  EXPECT_EQ(request(live.port(), "POST", "/hello", "", std::string(1048576, 'b')).body, "hello 1048576");
  // Forty connections ran out of memory: said once, not forty times with their traces.
  const std::string log = live.onLoop([&] { return capture.text(); });
  EXPECT_EQ(log.find("connection ended with an error"), std::string::npos) << log;
  EXPECT_NE(log.find("ERR connections ended for lack of memory: 1\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("lack of memory", log.find("lack of memory") + 1), std::string::npos) << log;
}

}  // namespace
}  // namespace utils_web
