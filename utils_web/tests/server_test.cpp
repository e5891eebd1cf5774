/*
 * Runs a real SimpleWebServer subclass over sockets and checks routing, argument handling, signed
 * cookies, error pages, logging, size and time limits, and the run lifecycle. TestWebServer
 * registers its handler methods by name, and the name decides the route, so each handler exists to
 * show one behaviour. Most tests share one LiveServer made once per suite and must leave it as
 * they found it. Tests that change limits or run options start their own. Log output is collected
 * with LogCapture and read through onLoop once the response has arrived.
 */
#include "utils_web/server.hpp"

#include <csignal>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "utils_web/cookies.hpp"

namespace utils_web {
namespace {

using namespace utils_web::testing;
using namespace std::chrono_literals;

class TestWebServer : public SimpleWebServer {
 public:
  TestWebServer() : SimpleWebServer("testapp") {
    addHandler("onWebGet_login", &TestWebServer::loginPage);
    addHandler("onWebPost_login", &TestWebServer::postLogin);
    addHandler("onWebGet_logout", &TestWebServer::logout);
    addHandler("onWebPost_install", &TestWebServer::install);
    addHandler("onWebGet_a_b", &TestWebServer::ab);
    addHandler("onWebGet_slow", &TestWebServer::slow);
    addHandler("onWebGet_release", &TestWebServer::release);
    addHandler("onWebGet_args", &TestWebServer::args);
    addHandler("onWebPost_args", &TestWebServer::args);
    addHandler("onWebGet_boom", &TestWebServer::boom);
    addHandler("onWebGet_late", &TestWebServer::renderThenFail);
    addHandler("onWebGet_denied", &TestWebServer::denied);
    addHandler("onWebGet_page", &TestWebServer::page);
    addHandler("onWebGet_setcookie", &TestWebServer::setCookie);
    addHandler("onWebGet_whoami", &TestWebServer::whoami);
    addHandler("onWebGet_stop", &TestWebServer::stop);
    addHandler("onWebGet_header", &TestWebServer::header);
    addHandler("onWebGet_cookie", &TestWebServer::cookie);
    addHandler("onWebGet_reject", &TestWebServer::reject);
    // Registered under a route name but not callable, so no route may be built for it (the /x
    // cases check this).
    addHandler("onWebGet_x", PlainMethod{});  // an entry that cannot be called
    // Gives the server its chat WebSocket route. The callback returns null.
    addWebSocketHandler("onWebSocketMessage_chat", {}, [](WebSocketHandler&, const nlohmann::json&) { return nullptr; });
  }

  void loginPage(MainHandler& h) { h.write("login"); }
  // A coroutine handler, which the POST /login cases use. The empty default makes a missing user
  // print nothing.
  boost::asio::awaitable<void> postLogin(MainHandler& h) {
    h.write("posted " + h.get_argument("user", ""));
    co_return;
  }
  void logout(MainHandler& h) { h.write("logout"); }
  void install(MainHandler& h) { h.write("install"); }
  void ab(MainHandler& h) { h.write("ab"); }
  // Holds its answer until /release comes: the test decides when it ends.
  boost::asio::awaitable<void> slow(MainHandler& h) {
    // The timer never expires on its own, so only the cancel() from /release wakes it.
    boost::asio::steady_timer gate(co_await boost::asio::this_coro::executor,
                                   boost::asio::steady_timer::time_point::max());
    // Published so that release can find it. It is cleared again before the write, so a later
    // /release reports that nothing waits.
    slow_gate_ = &gate;
    utils_base::logger.get().info("slow handler waits");
    boost::system::error_code released;
    // redirect_error turns the cancellation into an error code instead of an exception, so the
    // handler goes on to write its answer.
    co_await gate.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, released));
    slow_gate_ = nullptr;
    h.write("slow");
  }
  void release(MainHandler& h) {
    h.write(slow_gate_ ? "released" : "nothing waits");
    // Cancelling ends the pending wait early and resumes the slow coroutine.
    if (slow_gate_) slow_gate_->cancel();
  }
  // Writes name=value for each `want` query name read with get_argument /
  // get_body_argument / get_query_argument (by `from`).
  void args(MainHandler& h) {
    const std::string from = h.get_query_argument("from", "any");
    const std::string name = h.get_query_argument("want");
    if (from == "body") {
      h.write(h.get_body_argument(name, std::nullopt).value_or("<none>"));
    } else if (from == "query") {
      h.write(h.get_query_argument(name, std::nullopt).value_or("<none>"));
    } else if (from == "required") {
      // There is no default here, so a missing name gives status 400, as the "missing required"
      // case shows.
      h.write(h.get_argument(name));
    } else {
      h.write(h.get_argument(name, std::nullopt).value_or("<none>"));
    }
  }
  // This text must reach the log but never the response.
  void boom(MainHandler&) { throw std::runtime_error("internal detail"); }
  void renderThenFail(MainHandler& h) {
    h.write("done");
    // The response is already sent, so the client still gets 200 "done" and only the log records
    // the throw.
    h.finish();
    throw std::runtime_error("after finish");
  }
  // An HTTPError keeps its status, and its reason goes to the log only.
  void denied(MainHandler&) { throw HTTPError(403, "secret reason"); }
  // The appname passed here must be overridden by the server's own. The title holds all five
  // HTML-special characters.
  void page(MainHandler& h) { h.render("page.html", {{"title", "<b>&\"'"}, {"appname", "other"}, {"n", 5}}); }
  void setCookie(MainHandler& h) {
    h.set_signed_cookie("username", h.get_argument("v"), 1);
    h.write("ok");
  }
  void whoami(MainHandler& h) { h.write(h.get_signed_cookie("username").value_or("<nobody>")); }
  void stop(MainHandler& h) {
    h.write("stopping");
    // Closing from inside a handler stops the server, and a blocking run then returns.
    close();
  }
  void header(MainHandler& h) {
    // Both the header name and its value come from the request, so the tests can try to inject
    // headers.
    h.set_header(h.get_argument("name", "X-Test"), h.get_argument("v"));
    h.write("ok");
  }
  void cookie(MainHandler& h) {
    const std::string name = h.get_query_argument("name");
    if (h.get_argument("clear", "") == "1") {
      // Clearing a cookie must check the name just as setting one does.
      h.clear_cookie(name);
    } else {
      h.set_signed_cookie(name, "v");
    }
    h.write("ok");
  }
  // Arguments are cleaned of most control characters, but not of line breaks.
  void reject(MainHandler& h) { throw HTTPError(400, "bad value " + h.get_argument("v")); }

 private:
  // Points at the pending timer only while slow waits; otherwise it is null.
  boost::asio::steady_timer* slow_gate_ = nullptr;
};

class ServerTest : public ::testing::Test {
 protected:
  // One server for the whole suite, created before the first test and destroyed after the last.
  static std::unique_ptr<LiveServer<TestWebServer>> live;
  static void SetUpTestSuite() {
    live = std::make_unique<LiveServer<TestWebServer>>();
  }
  static void TearDownTestSuite() { live.reset(); }
  int port() const { return live->port(); }
};
std::unique_ptr<LiveServer<TestWebServer>> ServerTest::live;

TEST_F(ServerTest, RoutesAndDispatch) {
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    int status;
    const char* body;
    const char* warning;  // expected log line, "" for none
  };
  // GET on "/" or on a handler path answers. GET on a POST-only path falls back to the default
  // handler with a warning, while POST without a handler falls back with status 500. Other methods
  // get 405 even on handler routes, and the WebSocket route refuses a plain GET with 400. The
  // warning names the transformed path, so "/install/" still logs _install.
  const Case cases[] = {
      {"root default", "GET", "/", 200, "", ""},
      {"exact path", "GET", "/login", 200, "login", ""},
      {"one slash added", "GET", "/login/", 200, "login", ""},
      {"longer path", "GET", "/login/x", 404, nullptr, ""},
      {"prefix only", "GET", "/loginx", 404, nullptr, ""},
      {"two slashes", "GET", "/login//", 404, nullptr, ""},
      {"underscore is slash", "GET", "/a/b/", 200, "ab", ""},
      {"get on post-only path", "GET", "/install", 200, "",
       "[GET]: can not find handler for _install[/install], use default handler"},
      {"get on post-only path with slash", "GET", "/install/", 200, "",
       "[GET]: can not find handler for _install[/install/], use default handler"},
      {"post default", "POST", "/", 500, nullptr, ""},
      {"post on get-only path", "POST", "/logout", 500, nullptr,
       "[POST]: can not find handler for _logout[/logout], use default handler"},
      {"post handler", "POST", "/login", 200, "posted ", ""},
      {"put", "PUT", "/login", 405, nullptr, ""},
      {"head on handler route", "HEAD", "/login", 405, nullptr, ""},
      {"delete on root", "DELETE", "/", 405, nullptr, ""},
      {"uncallable entry has no route", "GET", "/x", 404, nullptr, ""},
      {"websocket route without upgrade", "GET", "/ws/chat", 400, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    // A fresh capture per case, so each warning is checked against the request that caused it.
    HttpResponse r = request(port(), c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    if (c.body) {
      EXPECT_EQ(r.body, c.body);
    }
    // Reads the captured text through onLoop after the response has arrived.
    const std::string log = live->onLoop([&] { return capture.text(); });
    // An empty expected warning means no fallback line may appear at all.
    if (*c.warning) {
      EXPECT_NE(log.find(std::string(c.warning) + "\n"), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("can not find handler"), std::string::npos) << log;
    }
  }
}

TEST_F(ServerTest, CoroutineHandlerLetsOtherRequestsThrough) {
  LogCapture capture;
  // Runs on its own thread, because this request blocks until /release.
  auto slow = std::async(std::launch::async, [&] { return request(port(), "GET", "/slow"); });
  // Waits until the handler is suspended on its timer before sending the other requests.
  ASSERT_TRUE(capture.waitFor("slow handler waits\n"));
  // Answered while the slow handler waits; a held loop would leave it hanging.
  EXPECT_EQ(request(port(), "GET", "/login").body, "login");
  // A zero-length wait shows that the slow request is still unanswered.
  EXPECT_EQ(slow.wait_for(0ms), std::future_status::timeout);
  // Only after this does the slow request complete, with its own body.
  EXPECT_EQ(request(port(), "GET", "/release").body, "released");
  EXPECT_EQ(slow.get().body, "slow");
}

TEST_F(ServerTest, SlowClientDoesNotDelayOthers) {
  Socket trickle(port());
  const std::string text = "GET /login HTTP/1.1\r\nHost: x\r\n\r\n";
  // Sends "GET" first and then one more byte after each answered request, so the trickling request
  // stays incomplete across three other answers.
  trickle.send(text.substr(0, 3));
  // Each request is answered while the trickling one is still incomplete.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(request(port(), "GET", "/login").body, "login");
    // Sends bytes 3, 4 and 5 in turn, and the rest follows after the loop.
    trickle.send(text.substr(3 + i, 1));
  }
  trickle.send(text.substr(6));
  EXPECT_EQ(parseResponse(trickle.receive().value_or("")).status, 200);
}

TEST_F(ServerTest, KeepAliveServesSeveralRequests) {
  Socket socket(port());
  for (int i = 0; i < 3; ++i) {
    socket.send("GET /login HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string head;
    while (head.find("\r\n\r\nlogin") == std::string::npos) head += socket.receive().value_or("");
    // All three requests share one connection.
    EXPECT_NE(head.find("HTTP/1.1 200"), std::string::npos);
  }
}

TEST_F(ServerTest, Arguments) {
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  const std::string multipart = "Content-Type: multipart/form-data; boundary=XyZ\r\n";
  const std::string multipart_body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\n  from multipart \r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n\r\nfile\r\n--XyZ--\r\n";
  struct Case {
    const char* name;
    std::string query;
    std::string headers;
    std::string body;
    int status;
    std::string answer;
  };
  // Repeated names take the last value, and a body argument beats a query argument unless
  // from=body or from=query limits the source. Values are percent- and plus-decoded and trimmed,
  // and control characters inside become blanks except the vertical tab. Bad UTF-8 anywhere and a
  // missing required name give 400, and a name without a value is present but empty. Multipart
  // fields count as arguments but file parts do not, and a JSON body gives none.
  const Case cases[] = {
      {"from query", "want=name&name=q", "", "", 200, "q"},
      {"repeat: last wins", "want=name&name=1&name=2", "", "", 200, "2"},
      {"body after query wins", "want=name&name=q", form, "name=b", 200, "b"},
      {"body only ignores query", "from=body&want=name&name=q", "", "", 200, "<none>"},
      {"body only", "from=body&want=name", form, "name=b&name=c", 200, "c"},
      {"query only ignores body", "from=query&want=name", form, "name=b", 200, "<none>"},
      {"percent and plus", "want=name&name=a%20b+c", "", "", 200, "a b c"},
      {"white space stripped", "want=name&name=%20%09x%0A%20", "", "", 200, "x"},
      {"control characters blank", "want=name&name=a%01b%1Fc%0Bd", "", "", 200, "a b c\vd"},
      {"vertical tab kept inside", "want=name&name=a%0Bb", "", "", 200, "a\vb"},
      {"bad utf-8 in query", "want=name&name=%FF", "", "", 400, ""},
      {"bad utf-8 in body", "want=name", form, "name=%C3%28", 400, ""},
      {"missing required", "from=required&want=name", "", "", 400, ""},
      {"blank value present", "from=required&want=name&name", "", "", 200, ""},
      {"multipart field", "want=name", multipart, multipart_body, 200, "from multipart"},
      {"multipart file is no argument", "want=f", multipart, multipart_body, 200, "<none>"},
      {"json body has no fields", "want=name", "Content-Type: application/json\r\n", "{\"name\":1}", 200, "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case posts, so the body is parsed whenever a Content-Type describes it.
    HttpResponse r = request(port(), "POST", "/args?" + c.query, c.headers, c.body);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.answer);
    }
    // The 400 page must not carry message text meant for the log.
    if (c.status != 200) {
      EXPECT_EQ(r.body.find("Missing"), std::string::npos) << "no log text to the client";
    }
  }
}

TEST_F(ServerTest, SignedCookieRoundTrip) {
  HttpResponse set = request(port(), "GET", "/setcookie?v=alice");
  const std::string line = set.header("set-cookie");
  // The line must begin with the cookie name and the signed value's leading "2|" field.
  ASSERT_EQ(line.rfind("username=2|", 0), 0u) << line;
  EXPECT_NE(line.find("; Path=/; HttpOnly; SameSite=Strict"), std::string::npos);
  EXPECT_NE(line.find("; expires="), std::string::npos);
  // Takes the text between "username=" (9 characters) and the first ';'.
  const std::string value = line.substr(9, line.find(';') - 9);
  // The cookie is found among other cookies, and also when the client wraps it in quotes.
  EXPECT_EQ(request(port(), "GET", "/whoami", "Cookie: other=1; username=" + value + "\r\n").body, "alice");
  EXPECT_EQ(request(port(), "GET", "/whoami", "Cookie: username=\"" + value + "\"\r\n").body, "alice");
  // A value signed with another secret is refused, and so is a request with no cookie.
  const std::string forged = createSignedValue("another secret", "username", "alice", std::time(nullptr));
  EXPECT_EQ(request(port(), "GET", "/whoami", "Cookie: username=" + forged + "\r\n").body, "<nobody>");
  EXPECT_EQ(request(port(), "GET", "/whoami").body, "<nobody>");
}

TEST_F(ServerTest, ErrorsBecomePlainPages) {
  LogCapture capture;
  HttpResponse boom = request(port(), "GET", "/boom");
  EXPECT_EQ(boom.status, 500);
  // An uncaught exception gives a fixed page without the exception's text.
  EXPECT_EQ(boom.body, "<html><title>500: Internal Server Error</title><body>500: Internal Server Error</body></html>");
  HttpResponse late = request(port(), "GET", "/late");
  EXPECT_EQ(late.status, 200);
  EXPECT_EQ(late.body, "done");
  HttpResponse denied = request(port(), "GET", "/denied");
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.body.find("secret reason"), std::string::npos);
  const std::string log = live->onLoop([&] { return capture.text(); });
  EXPECT_NE(log.find("Uncaught exception GET /boom (127.0.0.1)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("internal detail"), std::string::npos) << "trace logged";
  EXPECT_NE(log.find("Uncaught exception GET /late (127.0.0.1)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("403 GET /denied (127.0.0.1): secret reason"), std::string::npos) << log;
}

TEST_F(ServerTest, AccessLogPassesOnlyServerErrors) {
  // Captures the access logger instead of the default one.
  LogCapture capture(utils_base::getLoggerByName(kAccessLogName));
  request(port(), "GET", "/login");
  request(port(), "GET", "/nowhere");
  request(port(), "GET", "/boom");
  const std::string log = live->onLoop([&] { return capture.text(); });
  EXPECT_EQ(log.find("/login"), std::string::npos);
  EXPECT_EQ(log.find("/nowhere"), std::string::npos);
  EXPECT_NE(log.find("500 GET /boom (127.0.0.1) "), std::string::npos) << log;
  // Only the 500 reaches the access log, as exactly one line. The 200 and 404 requests write
  // nothing.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

// A browser that also uses other web applications on the host sends all their
// cookies along: a head of up to 64 KiB with up to 100 fields is read.
TEST_F(ServerTest, HeadsUpToTheirLimitsAreRead) {
  const std::string set = request(port(), "GET", "/setcookie?v=alice").header("set-cookie");
  // A valid name=value pair, so an answer of alice proves the head was read whole, including the
  // Cookie field that comes last.
  const std::string login = set.substr(0, set.find(';'));
  // GET `target` with `fields` fields in all and a Cookie field padded to make
  // the whole head `bytes` long.
  auto head = [&](const std::string& target, std::size_t bytes, std::size_t fields) {
    // Host, Connection and the Cookie field make three fields, so the extra X-F fields start
    // counting at 3.
    std::string text = "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    for (std::size_t i = 3; i < fields; ++i) text += "X-F" + std::to_string(i) + ": v\r\n";
    text += "Cookie: " + login + "; pad=";
    // The padding makes the text end exactly at `bytes`, counting the final 4-byte CRLF CRLF.
    text += std::string(bytes - text.size() - 4, 'p') + "\r\n\r\n";
    return text;
  };
  struct Case {
    const char* name;
    std::string raw;
    int status;
  };
  // A head over 64 KiB or with more than 100 fields gives 431. The request line is 21 bytes plus
  // the q's, so 8171 q's make exactly 8192 bytes, and one more q gives 414.
  const Case cases[] = {
      {"64 KiB", head("/whoami", 64 * 1024, 20), 200},
      {"one byte more", head("/whoami", 64 * 1024 + 1, 20), 431},
      {"100 fields", head("/whoami", 4096, 100), 200},
      {"101 fields", head("/whoami", 4096, 101), 431},
      {"request line of 8 KiB", head("/whoami?" + std::string(8192 - 21, 'q'), 16 * 1024, 3), 200},
      {"request line of 8 KiB and a byte", head("/whoami?" + std::string(8192 - 20, 'q'), 16 * 1024, 3), 414},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse r = parseResponse(exchange(port(), c.raw));
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body, "alice");
    }
  }
}

TEST_F(ServerTest, OversizedBodiesAreRefused) {
  // A body of 1 MiB plus one byte is refused with 413, while exactly 1 MiB is accepted.
  HttpResponse body = request(port(), "POST", "/login", "", std::string(1024 * 1024 + 1, 'a'));
  EXPECT_EQ(body.status, 413);
  HttpResponse fits = request(port(), "POST", "/login", "", std::string(1024 * 1024, 'a'));
  EXPECT_EQ(fits.status, 200);
}

TEST(ServerDeadlines, StalledRequestsAndIdleConnectionsAreClosed) {
  // Uses its own server because the limits are changed below.
  LiveServer<TestWebServer> live;
  // Reads one whole /login answer, which may come in pieces.
  auto answered = [](Socket& socket) {
    std::string answer;
    while (answer.find("\r\n\r\nlogin") == std::string::npos) {
      std::optional<std::string> chunk = socket.receive();
      // A missing or empty chunk means the server closed the connection before the answer was
      // complete.
      if (!chunk || chunk->empty()) return false;
      answer += *chunk;
    }
    return true;
  };
  // The idle time is far beyond every wait below: only the request deadline can close these.
  live.onLoop([&] {
    // The limits are changed through onLoop, so the change is made on the server's own loop.
    live.server().application()->limits.request_deadline = 1s;
    live.server().application()->limits.idle_timeout = 600s;
  });
  Socket stalled(live.port());
  stalled.send("GET /login HTTP/1.1\r\nHost: x\r\n");  // the header never ends
  Socket silent(live.port());                           // never sends a byte
  Socket kept(live.port());
  kept.send("GET /login HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(answered(kept));
  EXPECT_EQ(stalled.receive(), "") << "closed at the request deadline";
  EXPECT_EQ(silent.receive(), "") << "a new connection waits for its first byte only as long";
  // Once a request is done, the idle time applies: well past the deadline, the next one is served.
  std::this_thread::sleep_for(2500ms);
  // After 2.5 s the request deadline has passed but not the 600 s idle time, so only the idle rule
  // could have closed the connection.
  kept.send("GET /login HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(answered(kept));
  // But a request begun there must still arrive whole within the deadline.
  kept.send("GET /login HTTP/1.1\r\n");
  EXPECT_EQ(kept.receive(), "") << "closed at the request deadline";

  // Now a 1 s idle time is the shorter limit, so a finished connection is closed after it.
  live.onLoop([&] { live.server().application()->limits.idle_timeout = 1s; });
  Socket idle(live.port());
  idle.send("GET /login HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(answered(idle));
  EXPECT_EQ(idle.receive(), "") << "closed after the idle time";
}

TEST_F(ServerTest, UnsafeHeadersAndCookieNamesAreRefused) {
  struct Case {
    const char* name;
    const char* target;
    int status;
  };
  // Line breaks in header values, a colon in a header name, and any cookie name that is not a
  // token make the handler fail with 500. No injected header may reach the response.
  const Case cases[] = {
      {"plain header", "/header?v=fine", 200},
      {"line break in a header value", "/header?v=a%0D%0AInjected:%201", 500},
      {"bare LF in a header value", "/header?v=a%0AInjected:%201", 500},
      {"colon in a header name", "/header?name=X:Injected&v=1", 500},
      {"token cookie name", "/cookie?name=session_id", 200},
      {"line break in a cookie name", "/cookie?name=a%0D%0AInjected:%201", 500},
      {"attribute in a cookie name", "/cookie?name=a%3BDomain%3Devil.example", 500},
      {"blank in a cookie name", "/cookie?name=a%20b", 500},
      {"equals sign in a cookie name", "/cookie?name=a%3Db", 500},
      {"DEL in a cookie name", "/cookie?name=a%7Fb", 500},
      {"non-ASCII cookie name", "/cookie?name=caf%C3%A9", 500},
      {"line break in a cleared cookie name", "/cookie?clear=1&name=a%0D%0AInjected:%201", 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse r = request(port(), "GET", c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("injected"), "");
    // Also checks that no header named in full "x:injected" was written.
    EXPECT_EQ(r.headers.count("x:injected"), 0u);
    if (c.status == 200 && std::string(c.target).starts_with("/cookie")) {
      // A valid cookie name is written at the start of Set-Cookie.
      EXPECT_EQ(r.header("set-cookie").rfind("session_id=", 0), 0u) << r.header("set-cookie");
    }
  }
}

TEST_F(ServerTest, RequestTextCannotForgeLogLines) {
  LogCapture capture;
  // The value carries an encoded newline, a fake log timestamp and an encoded ESC byte.
  request(port(), "GET", "/reject?v=x%0A0101%2000:00:00.000%20forged%1B[31m");
  const std::string log = live->onLoop([&] { return capture.text(); });
  // The path is logged as sent, and the newline in the handler's text is written as \n, so the
  // whole entry stays on one line.
  EXPECT_NE(log.find("400 GET /reject?v=x%0A0101%2000:00:00.000%20forged%1B[31m (127.0.0.1): bad value x\\n0101 "
                     "00:00:00.000 forged"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("\n0101"), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

TEST_F(ServerTest, LongRequestValuesAreShortenedInTheLog) {
  LogCapture capture;
  const std::string value(6000, 'v');
  EXPECT_EQ(request(port(), "GET", "/reject?v=" + value).status, 400);
  const std::string log = live->onLoop([&] { return capture.text(); });
  // The path shows its first KiB; the handler's text, which carries the value
  // whole, shows its first 4 KiB. Each says how long it was.
  const std::string shown_path = "/reject?v=" + std::string(1024 - 10, 'v') + "... (6010 bytes)";
  const std::string shown_text = "bad value " + std::string(4096 - 10, 'v') + "... (6010 bytes)";
  EXPECT_NE(log.find("400 GET " + shown_path + " (127.0.0.1): " + shown_text + "\n"), std::string::npos) << log;
  // The whole log stays shorter than the value itself.
  EXPECT_LT(log.size(), 6000u);
}

TEST(ServerObject, AppnameFromTheProgramPath) {
  // Built with no name, the server takes its application name from the test program.
  SimpleWebServer server;
  EXPECT_EQ(server._appname, "utils_web_tests");
  EXPECT_EQ(server._tmppath, "/tmp/utils_web_tests");
  EXPECT_EQ(server._websocket_clients.size(), 0u);
}

TEST(ServerTemplates, RenderEscapesAndSetsAppname) {
  TempDir root;
  // Double braces escape HTML, triple braces insert the value raw, and appname is the server's own
  // name.
  writeFile(root / "www/app/testapp/templates/page.html", "{{appname}}|{{title}}|{{{title}}}|{{n}}");
  LiveServer<TestWebServer> live(RunOptions{.rootpath = root.str()});
  HttpResponse r = request(live.port(), "GET", "/page");
  EXPECT_EQ(r.status, 200);
  // All five special characters become entities, and n renders as a number.
  EXPECT_EQ(r.body, "testapp|&lt;b&gt;&amp;&quot;&apos;|<b>&\"'|5");
  EXPECT_EQ(r.header("content-type"), "text/html; charset=UTF-8");
}

TEST(ServerRun, LogsItsStepsInOrder) {
  LogCapture capture;
  {
    TempDir root;
    LiveServer<TestWebServer> live(RunOptions{.rootpath = root.str(), .staticpath = "assets"});
    const std::string log = capture.text();
    // Expected run log lines, each searched for after the position of the one before.
    const std::string lines[] = {
        "root path = " + root.str(),
        "static path: assets=" + root.str() + "/www/app/testapp/static",
        "add web get handler /a/b|/a/b/",
        "add web get handler /args|/args/",
        "add web get handler /login|/login/",
        "add web post handler /args|/args/",
        "add web post handler /install|/install/",
        "add web post handler /login|/login/",
        "add websocket handler /ws/chat|/ws/chat/",
        "add ws handlers = /ws/chat|/ws/chat/",
        "static_handler_class=utils_web.StaticFileHandler",
        "web server testapp listen 0",
    };
    std::size_t pos = 0;
    for (const auto& line : lines) {
      std::size_t found = log.find(line + "\n", pos);
      EXPECT_NE(found, std::string::npos) << line << "\n" << log;
      // On a miss the old position is kept, so the later lines are still checked in order.
      if (found != std::string::npos) pos = found;
    }
    // The uncallable /x entry logs no handler line. LiveServer's run logs no new event loop,
    // unlike the blocking run below.
    EXPECT_EQ(log.find("add web get handler /x|"), std::string::npos);
    EXPECT_EQ(log.find("use new event loop"), std::string::npos);
    // No tmp folder exists under the fresh root, so _tmppath stays in /tmp.
    EXPECT_EQ(live.server()._tmppath, "/tmp/testapp");
  }
}

TEST(ServerRun, RoutesComeFromTheCallableHandlerMethods) {
  std::vector<std::string> patterns;
  // Builds the routes without running, so the patterns come only from the registered handler
  // entries.
  for (const auto& route : TestWebServer().buildRoutes({.rootpath = "/r"}).routes) patterns.push_back(route.pattern);
  const auto has = [&](const std::string& p) { return std::find(patterns.begin(), patterns.end(), p) != patterns.end(); };
  EXPECT_TRUE(has("/a/b|/a/b/"));
  EXPECT_TRUE(has("/ws/chat|/ws/chat/"));
  EXPECT_FALSE(has("/x|/x/")) << "an entry that cannot be called";
}

TEST(ServerRun, RefusesToRunWithoutCookieSecret) {
  TestWebServer server;
  boost::asio::io_context ioc;
  // An empty cookie_secret is refused before any application is created.
  EXPECT_THROW(server.run({.port = 0, .blocking = false, .io_context = &ioc, .listen_address = "127.0.0.1",
                           .cookie_secret = ""}),
               utils_base::ValueError);
  EXPECT_EQ(server.application(), nullptr);
}

// A subclass that sets itself up in the hook, handler methods included.
class SelfInitServer : public SimpleWebServer {
 public:
  SelfInitServer() : SimpleWebServer("testapp") {}
  int init_calls = 0;

 protected:
  // The server calls this hook. Registering here shows that handlers added in the hook still get
  // routes.
  void _init() override {
    ++init_calls;
    // Writes the number of hook calls so the test sees how often it ran.
    addHandler("onWebGet_ready", PlainMethod([this](MainHandler& h) { h.write("ready " + std::to_string(init_calls)); }));
  }
};

TEST(ServerRun, InitHookOfASubclassRunsOnceBeforeItsRoutesAreBuilt) {
  LiveServer<SelfInitServer> live;
  EXPECT_EQ(request(live.port(), "GET", "/ready").body, "ready 1");
  // A second run of the same server builds a second application, without a second set-up.
  const int second_port = live.onLoop([&] {
    live.server().run({.port = 0, .blocking = false, .rootpath = live.root().str(), .listen_address = "127.0.0.1",
                       .cookie_secret = kSecret});
    return live.server().application()->boundPort();
  });
  // Still 1, because the second run built new routes without calling _init again.
  EXPECT_EQ(request(second_port, "GET", "/ready").body, "ready 1");
}

TEST(ServerRun, AdditionHandlersComeFirstAndTmpFolderIsServed) {
  TempDir root;
  writeFile(root / "www/app/testapp/templates/page.html", "");
  writeFile(root / "www/app/testapp/tmp/t.txt", "tmp file");
  writeFile(root / "elsewhere/login", "shadowed");
  LogCapture capture;
  // The addition route takes /login ahead of the handler method and serves the file named by its
  // path group from elsewhere.
  LiveServer<TestWebServer> live(RunOptions{
      .addition_handlers = {Route{"/(?P<path>login)", HandlerClass::staticFileHandler(), root.str() + "/elsewhere",
                                  std::nullopt}},
      .rootpath = root.str()});
  EXPECT_EQ(request(live.port(), "GET", "/login").body, "shadowed");
  // The tmp folder exists, so it is served and becomes _tmppath.
  EXPECT_EQ(request(live.port(), "GET", "/tmp/t.txt").body, "tmp file");
  EXPECT_EQ(live.server()._tmppath, root.str() + "/www/app/testapp/templates/../tmp");
  EXPECT_NE(capture.text().find("add addition handlers [(/(?P<path>login), utils_web.StaticFileHandler"),
            std::string::npos);
}

TEST(ServerRun, BlockingRunEndsOnCloseAndOnInterrupt) {
  TempDir root;
  TestWebServer server;
  LogCapture capture;
  // No io_context is given, so run creates its own loop and blocks until it is stopped.
  const RunOptions options{.port = 0, .rootpath = root.str(), .listen_address = "127.0.0.1", .cookie_secret = kSecret};
  // close() from a handler: run returns without the interrupt message.
  std::thread client([&] {
    // Listening by the time it says so; the port is read after that line.
    ASSERT_TRUE(capture.waitFor("web server testapp listen 0\n"));
    // The loop stops before it answers: send the request, wait for nothing.
    Socket(server.application()->boundPort()).send("GET /stop HTTP/1.1\r\nHost: x\r\n\r\n");
  });
  // Returns once the /stop handler calls close().
  server.run(options);
  client.join();
  EXPECT_NE(capture.text().find("web server testapp use new event loop\n"), std::string::npos);
  EXPECT_EQ(capture.text().find("ctrl+c detect"), std::string::npos);

  // SIGINT while blocking: logged, run returns normally. An answer shows the
  // loop turning, so the interrupt is caught by then.
  std::thread interrupter([&] {
    // Waits for the second listen line, since the first run already logged one.
    ASSERT_TRUE(capture.waitFor("web server testapp listen 0\n", kPatience, 2));
    EXPECT_EQ(request(server.application()->boundPort(), "GET", "/login").body, "login");
    ::kill(::getpid(), SIGINT);
  });
  // Blocks until the SIGINT from the thread ends it. run then returns normally instead of the
  // process exiting.
  server.run(options);
  interrupter.join();
  EXPECT_NE(capture.text().find("ctrl+c detect\n"), std::string::npos);
}

}  // namespace
}  // namespace utils_web
