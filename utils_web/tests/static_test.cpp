/*
 * Tests how a server in the test process serves static files. A folder shared by the whole suite
 * holds files inside the app's static folder, secrets outside it, and symlinks that point both in
 * and out. Raw requests then check which paths are served and with what status. A second test
 * checks headers, conditional requests and methods, and a third plugs in a custom handler class.
 * SetUpTestSuite builds the folder and server once, and TearDownTestSuite destroys them in reverse
 * order.
 */
#include "utils_web/static_file_handler.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "utils_web/http_date.hpp"

namespace utils_web {
namespace {

using namespace utils_web::testing;

// The tests put this server's files under www/app/testapp/, the folder they expect its routes to
// read.
class PlainServer : public SimpleWebServer {
 public:
  PlainServer() : SimpleWebServer("testapp") {}
};

class StaticTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder = std::make_unique<TempDir>();
    const std::string app = "www/app/testapp/";
    writeFile(*folder / (app + "static/a.css"), "body{}");
    writeFile(*folder / (app + "static/favicon.ico"), "ICO");
    writeFile(*folder / (app + "static/robots.txt"), "User-agent: *");
    writeFile(*folder / (app + "static/sub/index.html"), "<p>index</p>");
    writeFile(*folder / (app + "static/img/x.png"), "\x89PNG");
    writeFile(*folder / (app + "static/js/app.js"), "var a;");
    writeFile(*folder / (app + "js/own.js"), "own");
    writeFile(*folder / (app + "templates/page.html"), "");
    writeFile(*folder / "www/app/secret.txt", "SECRET");
    writeFile(*folder / "outside/secret.txt", "SECRET");
    // link_out leads outside the root and link_in.css back to a file inside static; the cases
    // expect the first refused with 403 and the second served.
    std::filesystem::create_directory_symlink(folder->str() + "/outside", folder->str() + "/" + app + "static/link_out");
    std::filesystem::create_symlink(folder->str() + "/" + app + "static/a.css", folder->str() + "/" + app + "static/link_in.css");
    // A sibling whose name begins with the static folder's: a containment test
    // by bare prefix would take it for inside.
    writeFile(*folder / (app + "static_private/secret.txt"), "SECRET");
    std::filesystem::create_directory_symlink(folder->str() + "/" + app + "static_private",
                                              folder->str() + "/" + app + "static/link_sibling");
    std::filesystem::create_symlink(folder->str() + "/" + app + "static_private/secret.txt",
                                    folder->str() + "/" + app + "static/sibling_secret.txt");
    // With staticpath "assets", /assets/sub/ serves static/sub/index.html, while the /static/
    // prefix still answers too.
    live = std::make_unique<LiveServer<PlainServer>>(RunOptions{.rootpath = folder->str(), .staticpath = "assets"});
  }
  static void TearDownTestSuite() {
    // The server goes first so that it is stopped before the folder it reads from is removed.
    live.reset();
    folder.reset();
  }
  static std::unique_ptr<TempDir> folder;
  static std::unique_ptr<LiveServer<PlainServer>> live;
};
std::unique_ptr<TempDir> StaticTest::folder;
std::unique_ptr<LiveServer<PlainServer>> StaticTest::live;

// Sent over a raw socket: a client library would clean these paths first.
TEST_F(StaticTest, OnlyFilesInsideTheFolder) {
  struct Case {
    const char* target;
    int status;
    const char* body;
  };
  // Each target is sent byte for byte. For example, "%2e%2e" decodes to ".." and must give 403,
  // "%00" must give 400, and "/static//etc/passwd" must give 404 rather than a file from the
  // system root. "/assets/" has no index and gives 404, while "/static/sub/" gives 403 although it
  // holds index.html.
  const Case cases[] = {
      {"/static/a.css", 200, "body{}"},
      {"/static/./a.css", 200, "body{}"},
      {"/static/link_in.css", 200, "body{}"},
      {"/favicon.ico", 200, "ICO"},
      {"/robots.txt", 200, "User-agent: *"},
      {"/img/x.png", 200, "\x89PNG"},
      {"/js/app.js", 200, "var a;"},
      {"/appjs/own.js", 200, "own"},
      {"/assets/sub/", 200, "<p>index</p>"},
      {"/assets/sub", 200, "<p>index</p>"},
      {"/assets/", 404, nullptr},
      {"/static/sub/", 403, nullptr},
      {"/static/missing.css", 404, nullptr},
      {"/static/../secret.txt", 403, nullptr},
      {"/static/sub/../../secret.txt", 403, nullptr},
      {"/static/%2e%2e/secret.txt", 403, nullptr},
      {"/static/%2E%2E%2Fsecret.txt", 403, nullptr},
      {"/static/..%2f..%2f..%2foutside/secret.txt", 403, nullptr},
      {"/static/link_out/secret.txt", 403, nullptr},
      {"/static/link_sibling/secret.txt", 403, nullptr},
      {"/static/sibling_secret.txt", 403, nullptr},
      {"/assets/link_sibling/", 403, nullptr},
      {"/static/a.css%00.png", 400, nullptr},
      {"/css/../../../secret.txt", 403, nullptr},
      {"/static//etc/passwd", 404, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    HttpResponse r = request(live->port(), "GET", c.target);
    EXPECT_EQ(r.status, c.status);
    if (c.body) {
      EXPECT_EQ(r.body, c.body);
    }
    // Whatever the status, no case's body may carry the contents of any of the secret files.
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos);
  }
}

TEST_F(StaticTest, HeadersConditionalAndMethods) {
  HttpResponse css = request(live->port(), "GET", "/static/a.css");
  EXPECT_EQ(css.header("content-type"), "text/css; charset=UTF-8");
  EXPECT_EQ(css.header("content-length"), "6");
  const std::string modified = css.header("last-modified");
  ASSERT_TRUE(parseHttpDate(modified).has_value()) << modified;

  // Sending back the exact Last-Modified gives 304 with an empty body. A date 10 seconds earlier
  // gives 200, and so does an unparsable date, which is handled as if the header were absent.
  HttpResponse same = request(live->port(), "GET", "/static/a.css", "If-Modified-Since: " + modified + "\r\n");
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.body, "");
  HttpResponse older = request(live->port(), "GET", "/static/a.css",
                               "If-Modified-Since: " + httpDate(*parseHttpDate(modified) - 10) + "\r\n");
  EXPECT_EQ(older.status, 200);
  HttpResponse junk = request(live->port(), "GET", "/static/a.css", "If-Modified-Since: yesterday\r\n");
  EXPECT_EQ(junk.status, 200);

  HttpResponse head = request(live->port(), "HEAD", "/static/a.css");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "6");
  EXPECT_EQ(head.body, "");
  // POST is refused with 405, and a directory without an index gives 403 rather than a listing.
  EXPECT_EQ(request(live->port(), "POST", "/static/a.css").status, 405);
  EXPECT_EQ(request(live->port(), "GET", "/img/").status, 403) << "no listing";
}

TEST(StaticHandlerClass, ServesTheRoutesRunAddsButNotTheFrameworkOnes) {
  TempDir root;
  writeFile(root / "www/app/testapp/static/js/a.js", "js");
  writeFile(root / "www/app/testapp/static/b.txt", "b");
  // The handler echoes "custom:" plus the path it was given, so "/js/a.js" shows that it receives
  // "a.js" relative to the route. "/static/b.txt" still reaching the file shows that the built-in
  // route keeps the built-in handler.
  HandlerClass custom{HandlerClass::Kind::Static, "Custom", [](MainHandler& h, const StaticTarget& t) -> boost::asio::awaitable<void> {
                        h.write("custom:" + t.path);
                        co_return;
                      }};
  LiveServer<PlainServer> live(RunOptions{.rootpath = root.str(), .static_handler_class = custom});
  EXPECT_EQ(request(live.port(), "GET", "/js/a.js").body, "custom:a.js");
  EXPECT_EQ(request(live.port(), "GET", "/static/b.txt").body, "b");
}

}  // namespace
}  // namespace utils_web
