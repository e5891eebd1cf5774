// Requests that break the message syntax: each gets one error answer and the
// connection closes, so nothing of it is ever read as a request of its own.
#include <gtest/gtest.h>

#include "test_support.hpp"

namespace utils_web {
namespace {

using namespace utils_web::testing;

// Its one handler writes the method, a colon and the request body, so a served request shows the
// body the server assembled.
class EchoServer : public SimpleWebServer {
 public:
  EchoServer() : SimpleWebServer("echoapp") {
    addHandler("onWebGet_echo", &EchoServer::echo);
    addHandler("onWebPost_echo", &EchoServer::echo);
  }
  void echo(MainHandler& h) { h.write(h.request().method + ":" + h.request().body); }
};

// A single live server is created before the suite's first test and destroyed after its last, so
// all tests share it and its port.
class MalformedRequestTest : public ::testing::Test {
 protected:
  static std::unique_ptr<LiveServer<EchoServer>> live;
  static void SetUpTestSuite() { live = std::make_unique<LiveServer<EchoServer>>(); }
  static void TearDownTestSuite() { live.reset(); }
  int port() const { return live->port(); }
};
std::unique_ptr<LiveServer<EchoServer>> MalformedRequestTest::live;

// Appended after a bad request whose head is complete: if the server kept parsing the connection
// after its error, this well-formed GET would produce a second response.
const std::string kSmuggled = "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n";

// `count` fields of four bytes each: few bytes, much bookkeeping.
std::string tinyFields(int count) {
  std::string fields;
  // For example, tinyFields(200) is 800 bytes, far smaller than the 70000-byte field that also
  // gets 431, so that case checks a limit on the number of fields, not on bytes.
  for (int i = 0; i < count; ++i) fields += "a:\r\n";
  return fields;
}

TEST_F(MalformedRequestTest, BadBodiesAndHeadsGetOneAnswerAndClose) {
  const std::string post = "POST /echo HTTP/1.1\r\nHost: x\r\n";
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string raw;
    int status;
    // Used only by the truncated chunked body, which ends by closing the sending half instead of
    // with more bytes.
    bool end_sending = false;  // the client closes its half after sending
  };
  // One case expects 501 instead of 400: an unknown coding placed before chunked is refused as not
  // implemented, while every other case is malformed.
  const Case cases[] = {
      {"bad chunk size", chunked + "zz\r\nabc\r\n0\r\n\r\n" + kSmuggled, 400},
      {"chunk size overflow", chunked + "fffffffffffffffffffff\r\nabc\r\n0\r\n\r\n" + kSmuggled, 400},
      {"chunk without its CRLF", chunked + "3\r\nabcX0\r\n\r\n" + kSmuggled, 400},
      {"truncated chunked body", chunked + "5\r\nab", 400, true},
      {"coding not ending in chunked", post + "Transfer-Encoding: gzip\r\n\r\n" + kSmuggled, 400},
      {"chunked then gzip", post + "Transfer-Encoding: chunked, gzip\r\n\r\n" + kSmuggled, 400},
      {"chunked twice", post + "Transfer-Encoding: chunked, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + kSmuggled, 400},
      {"chunked in a second field, then gzip",
       post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n" + kSmuggled, 400},
      {"unknown coding before chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + kSmuggled,
       501},
      {"no Host in HTTP/1.1", "GET /echo HTTP/1.1\r\n\r\n" + kSmuggled, 400},
      {"two Host fields", "GET /echo HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n" + kSmuggled, 400},
      {"request line over the header limit", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
      {"header over the limit", "GET /echo HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n", 431},
      {"too many fields", "GET /echo HTTP/1.1\r\nHost: x\r\n" + tinyFields(200) + "\r\n" + kSmuggled, 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = exchange(port(), c.raw, c.end_sending);
    EXPECT_EQ(parseResponse(answer).status, c.status) << answer.substr(0, 200);
    // A single response shows that kSmuggled, or any other trailing bytes, was dropped along with
    // the bad request.
    EXPECT_EQ(countResponses(answer), 1u) << "the rest is never served";
    EXPECT_EQ(parseResponse(answer).header("connection"), "close");
  }
}

TEST_F(MalformedRequestTest, WellFormedVariantsAreServed) {
  struct Case {
    const char* name;
    std::string raw;
    std::string body;
  };
  const Case cases[] = {
      {"chunked in pieces", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                            "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\nTrailer: t\r\n\r\n",
       "POST:abcde"},
      {"coding names are case-blind", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n"
                                      "1\r\nz\r\n0\r\n\r\n",
       "POST:z"},
      {"HTTP/1.0 needs no Host", "GET /echo HTTP/1.0\r\n\r\n", "GET:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Socket socket(port());
    socket.send(c.raw);
    std::string answer;
    // Keeps reading until the head is complete and the answer ends with the expected body, because
    // the connection stays open and the answer can arrive in several pieces.
    while (answer.find("\r\n\r\n") == std::string::npos || !answer.ends_with(c.body)) {
      auto chunk = socket.receive();
      // A missing or empty chunk ends the loop, so a short answer fails the checks below instead
      // of leaving the test waiting.
      if (!chunk || chunk->empty()) break;
      answer += *chunk;
    }
    HttpResponse r = parseResponse(answer);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
  }
}

// Allow lists the methods accepted at the path: GET and POST both for /echo and for /, and GET and
// HEAD under /static/.
TEST_F(MalformedRequestTest, MethodNotAllowedNamesTheAllowedOnes) {
  EXPECT_EQ(request(port(), "PUT", "/echo").header("allow"), "GET, POST");
  EXPECT_EQ(request(port(), "DELETE", "/").header("allow"), "GET, POST");
  HttpResponse r = request(port(), "POST", "/static/a.png");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.header("allow"), "GET, HEAD");
}

}  // namespace
}  // namespace utils_web
