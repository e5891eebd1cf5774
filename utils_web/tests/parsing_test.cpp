/*
 * Tests the request-parsing helpers: url-encoded and multipart forms, argument cleaning with its
 * UTF-8 check, and Cookie header parsing. It also covers signed cookie values with their age
 * limit, cookie-name validation, JSON nesting depth for WebSocket messages, static file paths and
 * content types. Most tests are tables, so each row reads as an input and the result it must give.
 */
#include "utils_web/form_parser.hpp"

#include <gtest/gtest.h>

#include "utils_base/errors.hpp"
#include "utils_web/cookies.hpp"
#include "utils_web/http_error.hpp"
#include "utils_web/static_files.hpp"
#include "utils_web/websocket_message.hpp"

namespace utils_web {
namespace {

TEST(FormParser, UrlEncoded) {
  // Pairs keep their order, and a name without '=' gets an empty value. Empty pieces between "&&"
  // are skipped, '+' decodes to a space, and a malformed percent escape is kept as written instead
  // of failing.
  EXPECT_EQ(parseUrlEncoded("a=1&b=&c&&d=x%3Dy+z&%zz=%4"),
            (ArgumentList{{"a", "1"}, {"b", ""}, {"c", ""}, {"d", "x=y z"}, {"%zz", "%4"}}));
  EXPECT_EQ(parseUrlEncoded(""), ArgumentList{});
}

TEST(FormParser, Multipart) {
  // The boundary is found case-insensitively and may be quoted. It is only taken from
  // multipart/form-data.
  EXPECT_EQ(multipartBoundary("multipart/form-data; boundary=\"a b\""), "a b");
  EXPECT_EQ(multipartBoundary("Multipart/Form-Data;boundary=q"), "q");
  EXPECT_EQ(multipartBoundary("text/plain; boundary=q"), std::nullopt);
  const std::string body =
      "--B\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nline1\r\nline2\r\n"
      "--B\r\ncontent-disposition: form-data; name=\"q\\\"uote\"\r\n\r\n\r\n"
      "--B\r\nContent-Disposition: attachment; name=\"no\"\r\n\r\nv\r\n"
      "--B\r\nno header end\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f.bin\"\r\n\r\nbytes\r\n"
      "--B--\r\n";
  // Only form-data parts that have a header end and no filename become arguments. The CRLF before
  // the next boundary is not part of the value, and an escaped quote in the name is unescaped.
  EXPECT_EQ(parseMultipart(body, "B"), (ArgumentList{{"x", "line1\r\nline2"}, {"q\"uote", ""}}));
  // Without the closing boundary the whole body yields no arguments.
  EXPECT_EQ(parseMultipart("--B\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nv\r\n", "B"), ArgumentList{})
      << "no final boundary";
}

TEST(FormParser, CleanArgument) {
  // Blanks and line breaks at both ends are stripped. The four inner control bytes each become a
  // space, which with the existing blank gives five spaces between a and b.
  EXPECT_EQ(cleanArgument("n", " \t a\x01\x08\x0e\x1f b \r\n"), "a     b");
  EXPECT_EQ(cleanArgument("n", "\xc3\xa9t\xc3\xa9"), "\xc3\xa9t\xc3\xa9");
  // Each of these byte strings is not valid UTF-8 and must be refused with status 400.
  for (const char* bad : {"\xff", "\xc3", "\xed\xa0\x80", "\xc0\xaf"}) {
    SCOPED_TRACE(bad);
    try {
      cleanArgument("n", bad);
      ADD_FAILURE() << "accepted";
    } catch (const HTTPError& e) {
      EXPECT_EQ(e.status_code(), 400);
    }
  }
}

TEST(Cookies, ParseHeader) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Blanks around names and values are trimmed, and a quoted value is unquoted with its backslash
  // escapes resolved. Empty pieces are skipped, and a piece without '=' has an empty name.
  EXPECT_EQ(parseCookieHeader("a=1; b = two ;c=\"q\\\"x\\073\";;lone"),
            (Pairs{{"a", "1"}, {"b", "two"}, {"c", "q\"x;"}, {"", "lone"}}));
  EXPECT_EQ(parseCookieHeader(""), Pairs{});
}

TEST(Cookies, SignedValues) {
  const std::int64_t now = 1'700'000'000;
  const std::string good = createSignedValue("secret", "username", "alice", now);
  std::string tampered_value = good;
  // Swaps the value field for another of the same length and keeps the old signature, so only the
  // signature check can reject it.
  tampered_value.replace(good.find("|YWxpY2U=|"), 10, "|Ym9iYg==|");
  std::string tampered_signature = good;
  // Changes the last signature character to a different one.
  tampered_signature.back() = tampered_signature.back() == '0' ? '1' : '0';
  struct Case {
    const char* name;
    std::string secret;
    std::string cookie_name;
    std::string value;
    std::int64_t now;
    std::optional<std::string> expected;
  };
  // The age limit is 31 days: exactly 31*86400 seconds old passes, and one second more fails.
  // Dates in the future are accepted. A different secret or cookie name, a changed field, a cut or
  // missing signature, garbage and an extra field all give nullopt.
  const Case cases[] = {
      {"valid", "secret", "username", good, now, "alice"},
      {"31 days old", "secret", "username", good, now + 31 * 86400, "alice"},
      {"31 days and 1 s old", "secret", "username", good, now + 31 * 86400 + 1, std::nullopt},
      {"other secret", "other", "username", good, now, std::nullopt},
      {"other cookie name", "secret", "user", good, now, std::nullopt},
      {"tampered value", "secret", "username", tampered_value, now, std::nullopt},
      {"tampered signature", "secret", "username", tampered_signature, now, std::nullopt},
      {"truncated", "secret", "username", good.substr(0, good.size() - 1), now, std::nullopt},
      {"signature missing", "secret", "username", good.substr(0, good.rfind('|')), now, std::nullopt},
      // Signed before the host's clock was stepped back.
      {"dated a minute ahead", "secret", "username", createSignedValue("secret", "username", "alice", now + 61), now,
       "alice"},
      {"dated a year ahead", "secret", "username", createSignedValue("secret", "username", "alice", now + 365 * 86400),
       now, "alice"},
      {"empty value", "secret", "username", createSignedValue("secret", "username", "", now), now, ""},
      {"garbage", "secret", "username", "2|x|y|z", now, std::nullopt},
      {"extra field", "secret", "username", good + "|", now, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeSignedValue(c.secret, c.cookie_name, c.value, c.now, 31), c.expected);
  }
}

TEST(Cookies, SignedValuesCarryAnyBytes) {
  const std::int64_t now = 1'700'000'000;
  // Includes a NUL and a 0xff byte, so the value must round-trip as raw bytes and not as text.
  for (const std::string& s : std::vector<std::string>{"a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)}) {
    EXPECT_EQ(decodeSignedValue("secret", "n", createSignedValue("secret", "n", s, now), now, 31), s);
  }
}

TEST(Cookies, NameIsAnAsciiToken) {
  struct Case {
    std::string name;
    bool token;
  };
  // Only visible ASCII token characters pass. Separators, blanks, control characters, DEL and any
  // byte from 0x80 up make a name invalid.
  const Case cases[] = {
      {"username", true},
      {"!#$%&'*+-.^_`|~09AZaz", true},
      {"", false},
      {"a b", false},
      {"a\tb", false},
      {"a=b", false},
      {"a;b", false},
      {"a\"b", false},
      {"a\r\nb", false},
      {std::string("a\0b", 3), false},
      {"a\x7f", false},       // DEL
      {"\x7f", false},
      {"caf\xc3\xa9", false},  // é: no byte from 0x80 up
      {"a\x80", false},
      {"a\xff", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.name));
    EXPECT_EQ(isCookieName(c.name), c.token);
    if (!c.token) {
      // setCookieLine throws for every name that isCookieName rejects.
      EXPECT_THROW(setCookieLine(c.name, "v", 0), utils_base::ValueError);
    }
  }
}

TEST(WebSocketMessages, NestingCountsOnlyOutsideStrings) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t depth;
  };
  // Depth counts brackets and braces outside strings only. An escaped backslash lets the next
  // quote close the string, while an escaped quote does not close it.
  const Case cases[] = {
      {"flat", R"({"a":1})", 1},
      {"arrays", R"({"z":[[1],[[2]]]})", 4},
      {"brackets inside a string", R"({"a":"[[{{"})", 1},
      {"escaped quote inside a string", R"({"a":"\"[[[[{{"})", 1},
      {"escaped backslash ends before the quote", R"({"a":"\\","z":[[]]})", 3},
      {"escaped quote, then arrays outside", R"({"a":"\"","z":[[]]})", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jsonNestingDepth(c.text, kMaxWebSocketNesting), c.depth);
  }
  // The 66 levels here must make decoding throw. The escaped quote before them checks that the
  // string state does not hide the brackets.
  const std::string deep = R"({"a":"\"","z":)" + std::string(65, '[') + std::string(65, ']') + "}";
  EXPECT_THROW(decodeWebSocketMessage(deep, false), utils_base::ValueError);
}

TEST(StaticFiles, RelativePath) {
  struct Case {
    const char* raw;
    StaticOutcome outcome;
    const char* relative;
  };
  // Dot segments and repeated slashes are collapsed, and a leading slash is dropped. Any ".."
  // segment, plain or percent-encoded, is Forbidden, even "a/.." which stays inside the folder. An
  // encoded NUL is BadRequest, and names that merely contain dots are files.
  const Case cases[] = {
      {"a/b.css", StaticOutcome::File, "a/b.css"},
      {"./a//b.css", StaticOutcome::File, "a/b.css"},
      {"", StaticOutcome::File, ""},
      {"../x", StaticOutcome::Forbidden, nullptr},
      {"a/../../x", StaticOutcome::Forbidden, nullptr},
      {"%2e%2e/x", StaticOutcome::Forbidden, nullptr},
      {"%2E%2E%2fx", StaticOutcome::Forbidden, nullptr},
      {"a/..", StaticOutcome::Forbidden, nullptr},
      {"a%00.css", StaticOutcome::BadRequest, nullptr},
      {"..a/b..", StaticOutcome::File, "..a/b.."},
      {"/etc/passwd", StaticOutcome::File, "etc/passwd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    // Preset to NotFound, so each row proves that the function sets the outcome itself.
    StaticOutcome outcome = StaticOutcome::NotFound;
    auto relative = relativeStaticPath(c.raw, outcome);
    EXPECT_EQ(outcome, c.outcome);
    if (c.relative) {
      EXPECT_EQ(relative, c.relative);
    } else {
      EXPECT_EQ(relative, std::nullopt);
    }
  }
}

TEST(StaticFiles, ContentTypes) {
  // The lookup uses the last extension without regard to case, and text types carry a UTF-8
  // charset. A dot-file, or a name without an extension even inside a dotted folder, gets
  // application/octet-stream.
  EXPECT_EQ(contentTypeFor("/x/a.HTML"), "text/html; charset=UTF-8");
  EXPECT_EQ(contentTypeFor("a.css"), "text/css; charset=UTF-8");
  EXPECT_EQ(contentTypeFor("a.js"), "text/javascript; charset=UTF-8");
  EXPECT_EQ(contentTypeFor("a.png"), "image/png");
  EXPECT_EQ(contentTypeFor("a.svg"), "image/svg+xml");
  EXPECT_EQ(contentTypeFor("favicon.ico"), "image/x-icon");
  EXPECT_EQ(contentTypeFor("robots.txt"), "text/plain; charset=UTF-8");
  EXPECT_EQ(contentTypeFor("a.json"), "application/json");
  EXPECT_EQ(contentTypeFor(".bashrc"), "application/octet-stream");
  EXPECT_EQ(contentTypeFor("dir.d/noext"), "application/octet-stream");
}

}  // namespace
}  // namespace utils_web
