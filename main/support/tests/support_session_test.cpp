/*
 * Tests HttpSession and downloadInPieces against one FakeSupportServer that is shared by the whole
 * suite. Each test gets a fresh io_context and session. Each test scripts the server's answers
 * with answer(), then runs one request to its end on the loop with runOnLoop. It then checks the
 * returned status, what the PieceSink received, or the error that was thrown. Together the tests
 * cover piece sizes, a loop that keeps turning, redirects, error details, cancellation, a session
 * destroyed mid-request, HTTPS only, the 16 MiB answer cap and resident memory while streaming.
 */
#include "main/support/support_session.hpp"

#include <gtest/gtest.h>
#include <curl/curl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fstream>
#include <functional>
#include <memory>
#include <vector>

#include "main/support/support_download.hpp"
#include "main/support/tests/fake_support_server.hpp"
#include "main/support/tests/run_on_loop.hpp"

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer holds up to 256 MiB of freed blocks back from reuse, and
// OpenSSL allocates and frees a record buffer in every SSL_read as the body
// streams in; with the default that quarantine alone would fill the memory
// budget of the streaming test. A small one still catches use-after-free.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }
#endif

namespace kiv_daemon {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using testing::FakeSupportServer;
using testing::runOnLoop;

constexpr std::size_t kMiB = 1024 * 1024;

// The fake server's generated body: "#" lines of 64 bytes.
std::string fillerBody(std::size_t size) {
  std::string body;
  while (body.size() < size) body += std::string(63, '#') + "\n";
  body.resize(size);
  return body;
}

// Reads the VmRSS figure in KiB. std::stol skips the blanks after "VmRSS:" and stops at " kB". The
// result is 0 when the file or the line is absent, which would make the memory test compare zeros.
long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

class SupportSessionTest : public ::testing::Test {
 protected:
  // The server lives for the whole suite, and SetUp calls reset on it before each test; io and
  // session are made anew for each test.
  static void SetUpTestSuite() { server_ = std::make_unique<FakeSupportServer>(); }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override { server_->reset(); }

  static std::unique_ptr<FakeSupportServer> server_;
  asio::io_context io;
  // Declared after io, so it is built after the io_context it uses and destroyed before it.
  std::unique_ptr<HttpSession> session = std::make_unique<HttpSession>(io, HttpSessionOptions{.caFile = server_->caFile});
};

std::unique_ptr<FakeSupportServer> SupportSessionTest::server_;

TEST_F(SupportSessionTest, BodyArrivesInBoundedPiecesWhileTheLoopKeepsTurning) {
  // The body stops after its first piece until the loop has ticked: a loop
  // held by the transfer would never release it.
  server_->answer({{"path", "/daemon/getKIV"}, {"content_type", "text/plain"}, {"size", kMiB},
                   {"chunk", 64 * 1024}, {"hold", "body"}});
  std::vector<std::size_t> pieceSizes;
  std::string received;
  std::vector<int> ticksAtPiece;
  int ticks = 0;
  bool downloading = true, released = false;
  long statusSeen = 0;
  // A ticker that counts 10 ms turns of the loop. It ends on its first wake after downloading
  // turns false.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io);
        while (downloading) {
          timer.expires_after(std::chrono::milliseconds(10));
          co_await timer.async_wait(asio::use_awaitable);
          ++ticks;
          // The held body is let go only three ticks after the first piece. So the closing check
          // on ticksAtPiece can only pass if the loop turned while the transfer was in progress.
          if (!released && !ticksAtPiece.empty() && ticks - ticksAtPiece.front() >= 3) {
            server_->release("body");
            released = true;
          }
        }
      },
      asio::detached);
  // The status callback must run before any piece; each piece asserts that 200 was already seen.
  PieceSink sink{.onStatus = [&](long status) { statusSeen = status; },
                 .onPiece = [&](std::string_view piece) {
                   EXPECT_EQ(statusSeen, 200) << "status before the first piece";
                   pieceSizes.push_back(piece.size());
                   ticksAtPiece.push_back(ticks);
                   received += piece;
                 }};
  const long status = runOnLoop(io, [&]() -> asio::awaitable<long> {
    const long result = co_await session->getInPieces(server_->url + "/daemon/getKIV", sink);
    // Stops the ticker so that it leaves no timer work behind once the download is done.
    downloading = false;
    co_return result;
  }());
  EXPECT_EQ(status, 200);
  EXPECT_EQ(received, fillerBody(kMiB));
  // At least 64 pieces for 1 MiB means the pieces average 16 KiB or less.
  EXPECT_GE(pieceSizes.size(), 64u);
  EXPECT_LE(*std::max_element(pieceSizes.begin(), pieceSizes.end()), HttpSession::kMaxPieceBytes);
  // The timer ticked while the body was arriving: the loop was not held.
  EXPECT_GE(ticksAtPiece.back() - ticksAtPiece.front(), 3);
}

TEST_F(SupportSessionTest, SmallerPieceSizesAreKeptToo) {
  // Gzip on the wire, so the pieces checked below are decoded bytes.
  server_->answer({{"path", "/s"}, {"size", 100000}, {"encoding", "gzip"}});
  std::string received;
  std::size_t largest = 0;
  PieceSink sink{.onStatus = {}, .onPiece = [&](std::string_view piece) {
                   largest = std::max(largest, piece.size());
                   received += piece;
                 }};
  // The third argument caps each piece at 500 bytes in this call.
  EXPECT_EQ(runOnLoop(io, session->getInPieces(server_->url + "/s", sink, 500)), 200);
  EXPECT_EQ(received, fillerBody(100000));  // decompressed
  EXPECT_LE(largest, 500u);
}

// A 404 must raise HttpStatusError before any piece reaches the sink. A redirect is followed to
// its target, and an empty body gives no pieces at all.
TEST_F(SupportSessionTest, DownloadRefusesAStatusBeforeAnyPieceAndFollowsRedirects) {
  server_->answer(json::array({{{"path", "/missing"}, {"status", 404}, {"content_type", "text/html"}, {"body", "<p>no</p>"}},
                               {{"path", "/old"}, {"redirect", "/new"}},
                               {{"path", "/new"}, {"body", "echo new\n"}},
                               {{"path", "/empty"}, {"body", ""}}}));
  std::string received;
  auto collect = [&](std::string_view piece) { received += piece; };
  try {
    runOnLoop(io, downloadInPieces(*session, server_->url + "/missing", collect));
    FAIL() << "no error";
  } catch (const HttpStatusError& error) {
    EXPECT_EQ(error.status, 404);
    EXPECT_NE(std::string(error.what()).find("status 404"), std::string::npos);
  }
  EXPECT_EQ(received, "");
  runOnLoop(io, downloadInPieces(*session, server_->url + "/old", collect));
  EXPECT_EQ(received, "echo new\n");  // the redirect's own body is not handed over
  received.clear();
  runOnLoop(io, downloadInPieces(*session, server_->url + "/empty", collect));
  EXPECT_EQ(received, "");
}

TEST_F(SupportSessionTest, FailedTransfersRaiseErrorsThatSayWhatFailed) {
  server_->answer(json::array({{{"path", "/cut"}, {"size", 100000}, {"cut_at", 50000}},
                               {{"path", "/slow"}, {"size", 10000}, {"chunk", 1000}, {"hold", "slow"}}}));
  // Only an 800 ms total time-out can end /slow, whose answer is held and never released here.
  HttpSession impatient(io, {.caFile = server_->caFile, .totalTimeout = std::chrono::milliseconds(800)});
  struct Case {
    const char* name;
    HttpSession& via;
    std::string path;
    int curlCode;
  } cases[] = {
      {"cut off half way", *session, "/cut", CURLE_PARTIAL_FILE},
      {"total time-out covers the body", impatient, "/slow", CURLE_OPERATION_TIMEDOUT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t received = 0;
    PieceSink sink{.onStatus = {}, .onPiece = [&](std::string_view piece) { received += piece.size(); }};
    const auto started = std::chrono::steady_clock::now();
    try {
      runOnLoop(io, c.via.getInPieces(server_->url + c.path, sink));
      FAIL() << "no error";
    } catch (const TransferError& error) {
      EXPECT_EQ(error.curlCode, c.curlCode) << error.what();
      EXPECT_NE(std::string(error.what()).find("GET " + server_->url + c.path + " failed: "), std::string::npos);
    }
    // Some bytes arrived in both cases, so each failure happened during the body, not before it.
    EXPECT_GT(received, 0u);
    // Long before the held answer (two minutes) would go on by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  }
}

// The sink's own exception must come out of runOnLoop unchanged, and no fourth piece may be
// delivered after it.
TEST_F(SupportSessionTest, ASinkThatThrowsStopsTheTransferWithItsOwnError) {
  server_->answer({{"path", "/big"}, {"size", 4 * kMiB}});
  int pieces = 0;
  PieceSink sink{.onStatus = {}, .onPiece = [&](std::string_view) {
                   if (++pieces == 3) throw std::runtime_error("disk full");
                 }};
  EXPECT_THROW(
      {
        try {
          runOnLoop(io, session->getInPieces(server_->url + "/big", sink));
        } catch (const std::runtime_error& error) {
          // The check sits inside the try so it can read the message; the rethrow lets
          // EXPECT_THROW see the type.
          EXPECT_STREQ(error.what(), "disk full");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_EQ(pieces, 3);
}

TEST_F(SupportSessionTest, CancelledRequestsLeaveTheSessionUsable) {
  using namespace asio::experimental::awaitable_operators;
  server_->answer(json::array({{{"path", "/slow"}, {"size", 100000}, {"chunk", 1000}, {"hold", "slow"}},
                               {{"path", "/quick"}, {"body", "ok"}}}));
  PieceSink ignore{.onStatus = {}, .onPiece = [](std::string_view) {}};
  auto timeout = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(io, std::chrono::milliseconds(200));
    co_await timer.async_wait(asio::use_awaitable);
  };
  // The timer wins; the losing download is cancelled and must let go of curl.
  auto winner = runOnLoop(io, [&]() -> asio::awaitable<std::size_t> {
    // The || operator yields a variant indexed by the branch that finished first. Index 1 is the
    // timer, and the other branch is cancelled.
    auto result = co_await (session->getInPieces(server_->url + "/slow", ignore) || timeout());
    co_return result.index();
  }());
  EXPECT_EQ(winner, 1u);
  std::string received;
  PieceSink collect{.onStatus = {}, .onPiece = [&](std::string_view piece) { received += piece; }};
  // The same session must serve a new request after the cancelled one.
  EXPECT_EQ(runOnLoop(io, session->getInPieces(server_->url + "/quick", collect)), 200);
  EXPECT_EQ(received, "ok");
}

TEST_F(SupportSessionTest, SessionGoesAwayWhileRequestsWait) {
  server_->answer({{"path", "/slow"}, {"size", 100000}, {"chunk", 1000}, {"hold", "slow"}});
  PieceSink ignore{.onStatus = {}, .onPiece = [](std::string_view) {}};
  bool ended = false;
  for (int i = 0; i < 2; ++i) {
    // The completion handler sets ended; the test expects it never to run, because the session
    // goes away first.
    asio::co_spawn(io, session->getInPieces(server_->url + "/slow", ignore), [&](std::exception_ptr, long) { ended = true; });
  }
  // Both under way: the server has both requests and holds its answers.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Turns the loop in 20 ms slices until the server has seen both requests, giving up after 60
  // seconds.
  while (server_->requests().size() < 2 && std::chrono::steady_clock::now() < giveUp) {
    io.run_one_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(server_->requests().size(), 2u);
  // Destroys the session while both coroutines are suspended inside getInPieces.
  session.reset();
  // The suspended coroutines are destroyed with the io_context, after their session.
  io.poll();
  // poll must not complete either request through the handler.
  EXPECT_FALSE(ended);
}

// Plain HTTP on 127.0.0.1, answering every request with a JSON 200: a client
// that gets an answer from it has given up TLS.
class PlainHttpServer {
 public:
  // Port 0 lets the system pick a free port; url() reads it back from the acceptor.
  explicit PlainHttpServer(asio::io_context& io) : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io, serve(), asio::detached);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  void close() { acceptor_.close(); }
  int connections = 0;

 private:
  // Accepts connections until the acceptor is closed, at which point async_accept fails and the
  // coroutine returns.
  asio::awaitable<void> serve() {
    for (;;) {
      auto [error, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
      // Counted at accept, so a client that sends nothing still shows up here.
      ++connections;
      std::string request;
      char buffer[4096];
      // Reads only up to the end of the headers or a read error; any request body is left unread.
      while (request.find("\r\n\r\n") == std::string::npos) {
        auto [readError, n] =
            co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        if (readError) break;
        request.append(buffer, n);
      }
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
      (void)co_await asio::async_write(socket, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
    }
  }
  asio::ip::tcp::acceptor acceptor_;
};

// The curl code a request failed with (CURLE_OK when it succeeded); then the
// plain server stops, so that the loop runs out of work.
template <class T>
asio::awaitable<int> failureOf(asio::awaitable<T> request, PlainHttpServer& plain) {
  // Stays CURLE_OK when the request succeeds; only a TransferError changes it.
  int code = CURLE_OK;
  try {
    (void)co_await std::move(request);
  } catch (const TransferError& error) {
    code = error.curlCode;
  }
  // Closing the acceptor ends serve(), so that runOnLoop's loop runs out of work.
  plain.close();
  co_return code;
}

// All three cases, direct and after a 302 or 303 redirect, must fail with
// CURLE_UNSUPPORTED_PROTOCOL. The plain server must see no connection at all, meaning the request
// was refused before connecting.
TEST_F(SupportSessionTest, OnlyHttpsIsSpokenAlsoAfterARedirect) {
  PlainHttpServer plain(io);
  server_->answer(json::array({{{"path", "/to-plain"}, {"redirect", plain.url() + "/daemon/login"}},
                               {{"path", "/to-plain-303"}, {"status", 303}, {"redirect", plain.url() + "/x"}}}));
  PieceSink ignore{.onStatus = {}, .onPiece = [](std::string_view) {}};
  struct Case {
    const char* name;
    std::function<asio::awaitable<int>()> attempt;
  } cases[] = {
      {"POST to http", [&] { return failureOf(session->postJson(plain.url() + "/daemon/login", "{}"), plain); }},
      {"POST redirected to http",
       [&] { return failureOf(session->postJson(server_->url + "/to-plain", "{}"), plain); }},
      {"GET redirected to http",
       [&] { return failureOf(session->getInPieces(server_->url + "/to-plain-303", ignore), plain); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runOnLoop(io, c.attempt()), CURLE_UNSUPPORTED_PROTOCOL);
  }
  EXPECT_EQ(plain.connections, 0);
}

TEST_F(SupportSessionTest, WholeAnswersStopAt16MiBAlsoWhenCompressed) {
  constexpr std::size_t kCap = HttpSession::kMaxAnswerBytes;
  static_assert(kCap == 16 * kMiB);
  // "gzip": 16 MiB of "#" lines shrink to a few KiB on the wire; the cap is
  // on what the answer decodes to.
  server_->answer(json::array({{{"path", "/at-cap"}, {"size", kCap}},
                               {{"path", "/over"}, {"size", kCap + 1}},
                               {{"path", "/over-gzip"}, {"size", kCap + 1}, {"encoding", "gzip"}}}));
  // A body of exactly the cap is accepted; one byte more, plain or gzip, must be refused.
  EXPECT_EQ(runOnLoop(io, session->postJson(server_->url + "/at-cap", "{}")).body.size(), kCap);
  for (const char* path : {"/over", "/over-gzip"}) {
    SCOPED_TRACE(path);
    try {
      runOnLoop(io, session->postJson(server_->url + path, "{}"));
      FAIL() << "no error";
    } catch (const TransferError& error) {
      // 16777216 is 16 * 1024 * 1024, the value of kCap.
      EXPECT_NE(std::string(error.what()).find("answer larger than 16777216 bytes"), std::string::npos)
          << error.what();
    }
  }
}

TEST_F(SupportSessionTest, HugeBodyStreamsInBoundedMemory) {
  constexpr std::size_t kSize = 256 * kMiB;
  server_->answer({{"path", "/huge"}, {"content_type", "application/octet-stream"}, {"size", kSize}});
  std::size_t received = 0;
  std::size_t pieces = 0;
  // Memory is sampled every 256 pieces, so a short peak between samples is not seen.
  const long baseline = residentKiB();
  long peak = baseline;
  PieceSink sink{.onStatus = {}, .onPiece = [&](std::string_view piece) {
                   received += piece.size();
                   if (++pieces % 256 == 0) peak = std::max(peak, residentKiB());
                 }};
  EXPECT_EQ(runOnLoop(io, session->getInPieces(server_->url + "/huge", sink)), 200);
  EXPECT_EQ(received, kSize);
  // Nothing is kept; the allowance covers allocator and sanitizer noise only.
  EXPECT_LT(peak - baseline, 32 * 1024) << "resident memory grew by " << (peak - baseline) << " KiB";
}

}  // namespace
}  // namespace kiv_daemon
