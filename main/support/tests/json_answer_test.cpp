/*
 * Checks how an HTTP answer becomes JSON: isJsonContentType decides whether a type counts as JSON,
 * charsetParameter pulls out the charset, and decodeJsonAnswer returns the value, nothing for an
 * empty, blank or null body, or throws utils_base::ValueError naming the source.
 */
#include "main/support/json_answer.hpp"

#include <gtest/gtest.h>

#include "utils_base/errors.hpp"

namespace kiv_daemon {
namespace {

using namespace std::string_literals;

// application/json and any application subtype ending in +json with a non-empty name before the
// plus count, whatever their case and parameters; a space in the subtype, an empty name or another
// top-level type do not.
TEST(JsonContentType, WhichTypesCount) {
  struct Case {
    const char* type;
    bool json;
  } cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON", true},
      {"application/vnd.api+json", true},
      {"application/problem+json;charset=UTF-8", true},
      {"application/a.b-c_d+json", true},
      {"application/+json", false},
      {"application/xml", false},
      {"application/vnd api+json", false},
      {"text/json", false},
      {"text/html; charset=utf-8", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(isJsonContentType(c.type), c.json);
  }
}

TEST(JsonContentType, CharsetParameter) {
  EXPECT_EQ(charsetParameter("application/json; charset=utf-8"), "utf-8");
  // The parameter name is matched regardless of case and may follow other parameters; its value
  // loses its quotes and surrounding blanks.
  EXPECT_EQ(charsetParameter("application/json;foo=1; Charset=\"latin1\" "), "latin1");
  EXPECT_EQ(charsetParameter("application/json"), std::nullopt);
}

// What an answer decodes to: a JSON text, "none", or "error".
struct AnswerCase {
  const char* name;
  // nullopt is an answer without a Content-Type header.
  std::optional<std::string> contentType;
  std::string body;
  std::string expected;
};

// A type that is not JSON is an error even for an empty body. A named charset decides the
// decoding; application/json without one means UTF-8, an unknown one falls back to UTF-8, and a
// +json type without one is detected from the bytes. Split literals keep a following digit from
// joining a hex or octal escape.
TEST(JsonAnswer, DecodingRules) {
  const AnswerCase cases[] = {
      {"object", "application/json; charset=utf-8", R"({"ok": true})", R"({"ok":true})"},
      {"array, number, text, false", "application/json", "[1, 2.5, \"x\", false]", R"([1,2.5,"x",false])"},
      {"blanks around", "application/json", " \r\n 42 \t", "42"},
      {"+json type", "application/vnd.kiv+json", R"({"a": 1})", R"({"a":1})"},
      {"empty body", "application/json", "", "none"},
      {"blank body", "application/json", " \n\t ", "none"},
      {"null", "application/json", " null ", "none"},
      {"html type", "text/html", R"({"ok": true})", "error"},
      {"html type, empty body", "text/html", "", "error"},
      {"no content type", std::nullopt, R"({"ok": true})", "error"},
      {"not JSON", "application/json", "{oops", "error"},
      {"two values", "application/json", "{} {}", "error"},
      {"latin-1 named", "application/json; charset=ISO-8859-1", "\"caf\xe9\"", "\"caf\xc3\xa9\""},
      {"application/json defaults to UTF-8", "application/json", "\"caf\xe9\"", "error"},
      {"ascii named, non-ASCII byte", "application/json; charset=us-ascii", "\"\xc3\xa9\"", "error"},
      {"unknown charset falls back to UTF-8", "application/json; charset=x-unknown", "\"\xc3\xa9\"", "\"\xc3\xa9\""},
      {"utf-16 named with mark", "application/json; charset=utf-16", "\xFF\xFE[\x00" "1\x00]\x00"s, "[1]"},
      {"+json detected UTF-16LE", "application/x+json", "[\x00" "1\x00]\x00"s, "[1]"},
      {"+json detected UTF-32BE", "application/x+json", "\0\0\0[\0\0\0" "1\0\0\0]"s, "[1]"},
      {"+json detected UTF-8 mark", "application/x+json", "\xEF\xBB\xBF[1]", "[1]"},
      {"UTF-16 blanks only", "application/x+json", " \x00\n\x00"s, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The markers error and none cannot clash with an expected JSON text, since neither is valid
    // JSON.
    if (c.expected == "error") {
      EXPECT_THROW(decodeJsonAnswer(c.contentType, c.body, "answer"), utils_base::ValueError);
      continue;
    }
    const auto decoded = decodeJsonAnswer(c.contentType, c.body, "answer");
    if (c.expected == "none") {
      EXPECT_EQ(decoded, std::nullopt);
    } else {
      ASSERT_TRUE(decoded.has_value());
      // dump gives the compact form, so the expected texts carry no blanks.
      EXPECT_EQ(decoded->dump(), c.expected);
    }
  }
}

TEST(JsonAnswer, ErrorTextNamesTheSourceAndTheType) {
  try {
    // The message is the given source, a colon, and the content type in quotes.
    decodeJsonAnswer("text/html", "<p>", "answer of POST https://h/daemon/login");
    FAIL() << "no error";
  } catch (const utils_base::ValueError& error) {
    EXPECT_STREQ(error.what(), "answer of POST https://h/daemon/login: content type \"text/html\" is not JSON");
  }
}

}  // namespace
}  // namespace kiv_daemon
