/*
 * Runs SupportClient and HttpSession against the fake support server over TLS: request numbering,
 * the exact body and headers sent, which answers count as failures and are logged as errors,
 * redirects, certificate checks, an unreachable host, cancellation, and reuse of cookies and
 * connections. One server serves the whole suite and is reset before each test; each test gets its
 * own event loop, session, client and log capture.
 */
#include "main/support/support_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>

#include "main/support/tests/fake_support_server.hpp"
#include "main/support/tests/run_on_loop.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/scoped_env.hpp"

namespace kiv_daemon {
namespace {

using nlohmann::json;
using testing::FakeSupportServer;
using test_support::LogCapture;
using testing::runOnLoop;

class SupportClientTest : public ::testing::Test {
 protected:
  // One server for all tests, since starting it makes a CA and certificates; it is stopped after
  // the last test.
  static void SetUpTestSuite() { server_ = std::make_unique<FakeSupportServer>(); }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override { server_->reset(); }

  // Runs one login request on the test's loop to its end; the result is the decoded JSON, or
  // nullopt on failure.
  std::optional<json> login(const std::string& user, const std::string& password) {
    return runOnLoop(io, client._webRequest("daemon/login", {{"username", user}, {"password", password}}));
  }
  // The header fields of a recorded request, by name.
  static std::optional<std::string> header(const json& request, const std::string& name) {
    // The server records headers as name and value pairs; the first with exactly this name wins.
    for (const auto& field : request["headers"]) {
      if (field[0] == name) return field[1].get<std::string>();
    }
    return std::nullopt;
  }

  static std::unique_ptr<FakeSupportServer> server_;
  // Members are destroyed in reverse order, so the client goes before the session and the session
  // before io, as the session requires.
  boost::asio::io_context io;
  HttpSession session{io, {.caFile = server_->caFile}};
  SupportClient client{session, server_->url};
  LogCapture log;
};

std::unique_ptr<FakeSupportServer> SupportClientTest::server_;

// The id is taken when a request starts, so a failed request still uses one up: two calls send 0
// and 1 and leave requestId at 2.
TEST_F(SupportClientTest, RequestIdCountsFromZeroAlsoAfterAFailure) {
  server_->answer({{"path", "/daemon/login"}, {"status", 500}, {"body", "{}"}});
  EXPECT_EQ(login("tech", "pw"), std::nullopt);
  server_->answer({{"path", "/daemon/login"}, {"body", R"({"ok": true})"}});
  EXPECT_EQ(login("tech", "pw"), json({{"ok", true}}));
  EXPECT_EQ(client.requestId, 2u);
  const json requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(json::parse(requests[0]["body"].get<std::string>())["requestId"], 0);
  EXPECT_EQ(json::parse(requests[1]["body"].get<std::string>())["requestId"], 1);
}

TEST_F(SupportClientTest, ConcurrentCallsAreNumberedInTheOrderTheyStart) {
  // The 100 ms delay keeps both requests in flight at once, so numbering by start order is told
  // apart from numbering by end.
  server_->answer({{"path", "/daemon/login"}, {"body", "{}"}, {"delay_ms", 100}});
  int finished = 0;
  for (const char* user : {"first", "second"}) {
    boost::asio::co_spawn(io, client._webRequest("daemon/login", {{"username", user}}),
                          [&](std::exception_ptr, std::optional<json>) { ++finished; });
  }
  // Both coroutines were spawned before the loop runs, and their ids must follow that order.
  io.run();
  EXPECT_EQ(finished, 2);
  for (const auto& request : server_->requests()) {
    const json body = json::parse(request["body"].get<std::string>());
    EXPECT_EQ(body["requestId"], body["username"] == "first" ? 0 : 1);
  }
}

TEST_F(SupportClientTest, SendsTheExactBodyAndHeaders) {
  // A proxy from the environment must not be used, not even tried.
  {
    // The proxy names a local port expected to refuse; had it been used, the request could not
    // have reached the server. ScopedEnv restores the variable when the block ends.
    test_support::ScopedEnv proxy("https_proxy", "http://127.0.0.1:9");
    server_->answer({{"path", "/daemon/login"}, {"body", "{}"}});
    login("J\xc3\xbcrgen\xf0\x9f\x98\x80", "p\"w");
  }
  const json requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  const json& request = requests[0];
  EXPECT_EQ(request["method"], "POST");
  EXPECT_EQ(request["path"], "/daemon/login");
  const std::string body = request["body"];
  // The body must match byte for byte: a 13-digit timestamp, non-ASCII as u escapes, the quote
  // escaped, the members in order.
  EXPECT_TRUE(std::regex_match(
      body, std::regex(R"(\{"requestId": 0, "timestamp": \d{13}, "username": "J\\u00fcrgen\\ud83d\\ude00", "password": "p\\"w"\})")))
      << body;
  EXPECT_EQ(header(request, "Content-Type"), "application/json");
  // Content-Length matches the body actually sent, and no Expect header goes with it.
  EXPECT_EQ(header(request, "Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(header(request, "Accept"), "*/*");
  EXPECT_EQ(header(request, "Accept-Encoding"), "gzip, deflate");
  EXPECT_TRUE(header(request, "User-Agent").has_value());
  EXPECT_EQ(header(request, "Expect"), std::nullopt);
}

// Failing statuses, non-JSON types and unparsable bodies give nullopt with an error record naming
// the status; an empty or null body gives nullopt without one and is logged as response=None.
TEST_F(SupportClientTest, AnswersAndWhichOfThemAreFailures) {
  struct Case {
    const char* name;
    json answer;
    std::optional<json> expected;
    bool errorRecord;
  } cases[] = {
      {"object with charset", {{"content_type", "application/json; charset=utf-8"}, {"body", R"({"ok": 1})"}}, json{{"ok", 1}}, false},
      {"gzip", {{"body", R"({"ok": 2})"}, {"encoding", "gzip"}}, json{{"ok", 2}}, false},
      {"deflate", {{"body", R"([3])"}, {"encoding", "deflate"}}, json{3}, false},
      {"status 401", {{"status", 401}, {"body", R"({"ok": 1})"}}, std::nullopt, true},
      {"status 500", {{"status", 500}, {"body", R"({"ok": 1})"}}, std::nullopt, true},
      {"text/html", {{"content_type", "text/html"}, {"body", R"({"ok": 1})"}}, std::nullopt, true},
      {"not JSON", {{"body", "<html>"}}, std::nullopt, true},
      {"empty body", {{"body", ""}}, std::nullopt, false},
      {"null", {{"body", "null"}}, std::nullopt, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    // Every case answers on the login path, since the fake server picks answers by path.
    c.answer["path"] = "/daemon/login";
    server_->answer(c.answer);
    EXPECT_EQ(login("tech", "pw"), c.expected);
    EXPECT_EQ(log.hasErrorRecord(), c.errorRecord) << log.text();
    if (c.answer.contains("status")) {
      EXPECT_NE(log.text().find("status " + std::to_string(c.answer["status"].get<int>())), std::string::npos);
    }
    if (!c.expected && !c.errorRecord) {
      EXPECT_NE(log.text().find(", response=None\n"), std::string::npos) << log.text();
    }
  }
}

TEST_F(SupportClientTest, DebugLineShowsTheFieldsButNeverThePassword) {
  server_->answer({{"path", "/daemon/login"}, {"body", R"({"user": "tech"})"}});
  // The debug line lists the fields without the password, and not even the error record of a 403
  // answer may contain it.
  login("tech", "s3cret-pw");
  EXPECT_NE(log.text().find(R"(post daemon/login, params={"username": "tech"}, response={"user": "tech"})"),
            std::string::npos)
      << log.text();
  server_->answer({{"path", "/daemon/login"}, {"status", 403}});
  login("tech", "s3cret-pw");
  EXPECT_TRUE(log.hasErrorRecord());
  EXPECT_EQ(log.text().find("s3cret-pw"), std::string::npos) << log.text();
}

// 307 and 308 repeat the POST with its body; 301, 302 and 303 turn it into a GET without one.
TEST_F(SupportClientTest, RedirectsFollowCurlsMethodRules) {
  struct Case {
    int status;
    const char* method;
    bool bodyKept;
  } cases[] = {{307, "POST", true}, {308, "POST", true}, {303, "GET", false}, {302, "GET", false}, {301, "GET", false}};
  server_->answer({{"path", "/daemon/moved"}, {"body", R"({"moved": true})"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Reset forgets earlier answers and requests, so each case sees exactly its own two requests.
    server_->reset();
    server_->answer(json::array({{{"path", "/daemon/login"}, {"status", c.status}, {"redirect", "/daemon/moved"}},
                                 {{"path", "/daemon/moved"}, {"body", R"({"moved": true})"}}}));
    EXPECT_EQ(login("tech", "pw"), json({{"moved", true}}));
    const json requests = server_->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1]["method"], c.method);
    EXPECT_EQ(requests[1]["body"] == requests[0]["body"], c.bodyKept);
  }
}

TEST_F(SupportClientTest, TheTenthRedirectIsAFailure) {
  // A path that redirects to itself never settles, so the call fails once the session's redirect
  // limit is passed.
  server_->answer({{"path", "/daemon/login"}, {"redirect", "/daemon/login"}});
  EXPECT_EQ(login("tech", "pw"), std::nullopt);
  EXPECT_TRUE(log.hasErrorRecord());
  EXPECT_EQ(server_->requests().size(), 10u);  // the first request and 9 redirects
}

TEST_F(SupportClientTest, CertificatesThatDoNotVerifyFailBeforeAnyRequest) {
  // The second case signs with the suite's own CA from this folder, so only the host name is
  // wrong.
  const std::string caDir = std::filesystem::path(server_->caFile).parent_path();
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
  } cases[] = {
      {"self-signed", {"--self-signed"}},
      {"trusted CA, wrong host name", {"--ca-dir", caDir, "--san", "DNS:wrong.invalid"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    FakeSupportServer untrusted(c.arguments);
    untrusted.answer({{"path", "/daemon/login"}, {"body", "{}"}});
    // The other client shares the session, whose CA file is the suite server's.
    SupportClient other(session, untrusted.url);
    EXPECT_EQ(runOnLoop(io, other._webRequest("daemon/login", {{"username", "tech"}})), std::nullopt);
    EXPECT_TRUE(log.hasErrorRecord());
    // Verification fails during the TLS handshake, so the server records no request.
    EXPECT_TRUE(untrusted.requests().empty());
  }
}

TEST_F(SupportClientTest, UnreachableServerGivesNone) {
  // Port 1 on localhost is expected to refuse the connection; the failure is logged and gives
  // nullopt.
  SupportClient nowhere(session, "https://127.0.0.1:1");
  EXPECT_EQ(runOnLoop(io, nowhere._webRequest("daemon/login", {})), std::nullopt);
  EXPECT_TRUE(log.hasErrorRecord());
}

TEST_F(SupportClientTest, CancellationIsNotAFailedRequest) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Held after its first piece: only the cancellation ends the request early.
  server_->answer({{"path", "/daemon/login"}, {"body", "{}"}, {"size", 1000}, {"chunk", 100}, {"hold", "login"}});
  const auto started = std::chrono::steady_clock::now();
  KeywordArgs fields{{"username", "tech"}};
  // The || operator awaits both and cancels the one that loses; the timer ends first, at index 1,
  // and the cancelled request writes no error record yet still used up id 0.
  const auto winner = runOnLoop(io, [&]() -> boost::asio::awaitable<std::size_t> {
    boost::asio::steady_timer timer(io, std::chrono::milliseconds(100));
    auto result = co_await (client._webRequest("daemon/login", fields) ||
                            timer.async_wait(boost::asio::use_awaitable));
    co_return result.index();
  }());
  EXPECT_EQ(winner, 1u);
  // Far below the total time-out, which shows that cancellation, not a time-out, ended the held
  // request.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  EXPECT_FALSE(log.hasErrorRecord()) << log.text();
  EXPECT_EQ(client.requestId, 1u);
}

TEST_F(SupportClientTest, CookiesAndConnectionsAreKeptForLaterRequests) {
  // The login sets a cookie; the later GET and login must send it and, by the same client port,
  // reuse the first connection.
  server_->answer(json::array({{{"path", "/daemon/login"}, {"body", "{}"}, {"headers", {{"Set-Cookie", "sid=abc; Path=/"}}}},
                               {{"path", "/daemon/getKIV"}, {"content_type", "text/plain"}, {"body", "echo hi\n"}}}));
  login("tech", "pw");
  // Pieces are dropped; only the status matters here.
  PieceSink sink{.onStatus = {}, .onPiece = [](std::string_view) {}};
  EXPECT_EQ(runOnLoop(io, session.getInPieces(server_->url + "/daemon/getKIV?identity=x", sink)), 200);
  login("tech", "pw");
  const json requests = server_->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(header(requests[0], "Cookie"), std::nullopt);
  EXPECT_EQ(header(requests[1], "Cookie"), "sid=abc");
  EXPECT_EQ(header(requests[2], "Cookie"), "sid=abc");
  EXPECT_EQ(requests[1]["client_port"], requests[0]["client_port"]);
  EXPECT_EQ(requests[2]["client_port"], requests[0]["client_port"]);
}

}  // namespace
}  // namespace kiv_daemon
