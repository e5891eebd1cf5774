// The small helpers that the libraries and the daemon share: each keeps the
// inputs its callers accept.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <system_error>

#include "utils_base/base64.hpp"
#include "utils_base/errors.hpp"
#include "utils_base/file_system.hpp"
#include "utils_base/tests/test_support.hpp"
#include "utils_base/text_utils.hpp"
#include "utils_base/utf8.hpp"

using namespace utils_base;

TEST(Trim, ChosenBlanksOnlyAndOnlyAtTheEnds) {
  // The default set strips \v and \f as well as the usual blanks, and only at the ends; the inner
  // blank stays.
  EXPECT_EQ(trim(" \t\v\f\r\n a b \n"), "a b");
  // With an explicit set, only those characters are stripped, so the \v at each end stays and the
  // blanks inside it are kept.
  EXPECT_EQ(trim(" \v x \v", " \t\r\n"), "\v x \v");
  // An all-blank string trims to empty.
  EXPECT_EQ(trim(" \n\t"), "");
  // stripSpace also removes multi-byte Unicode blanks at the ends.
  EXPECT_EQ(utf8::stripSpace("\u3000\u00a0x y\u2029 "), "x y");
  // A byte that is not valid UTF-8 is kept, while the blanks around it are removed.
  EXPECT_EQ(utf8::stripSpace(" \xff "), "\xff");
}

TEST(EqualsIgnoreCase, AsciiLettersOnly) {
  EXPECT_TRUE(equalsIgnoreCase("Content-Type", "content-TYPE"));
  EXPECT_FALSE(equalsIgnoreCase("abc", "abcd"));
  EXPECT_FALSE(equalsIgnoreCase("\xc3\x89", "\xc3\xa9"));  // É and é are other bytes
  // Only ASCII letters change case; the bytes of multi-byte characters are left as they are.
  EXPECT_EQ(toLowerAscii("UTF-8 \xc3\x89"), "utf-8 \xc3\x89");
}

TEST(Utf8, EncodesWhatItDecodesAndRejectsMalformedForms) {
  for (char32_t cp : {U'\0', U'A', U'\u00e9', U'\u20ac', U'\U0001F600', U'\U0010FFFF'}) {
    std::string text;
    utf8::append(text, cp);
    std::size_t i = 0;
    // next decodes the code point that append encoded and moves the index past exactly the bytes
    // that were added.
    EXPECT_EQ(utf8::next(text, i), cp);
    EXPECT_EQ(i, text.size());
    EXPECT_TRUE(isValidUtf8(text));
  }
  for (const char* bad : {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80"}) {
    SCOPED_TRACE(bad);
    // Each listed sequence breaks a UTF-8 rule, so none of them passes.
    EXPECT_FALSE(isValidUtf8(bad));
  }
}

TEST(Paths, JoinAndResolve) {
  // A slash is added only when the first part lacks one, an empty first part gives the second as
  // it is, and an absolute second part replaces the first.
  EXPECT_EQ(joinPath("a", "b"), "a/b");
  EXPECT_EQ(joinPath("a/", "b"), "a/b");
  EXPECT_EQ(joinPath("", "b"), "b");
  EXPECT_EQ(joinPath("a", "/b"), "/b");

  test_support::TempDir tmp;
  std::filesystem::create_directory(tmp.path() / "real");
  std::filesystem::create_directory_symlink(tmp.path() / "real", tmp.path() / "link");
  // isDirectory follows the symlink to the real folder.
  EXPECT_TRUE(isDirectory(tmp / "link"));
  EXPECT_FALSE(isDirectory(tmp / "missing"));
  EXPECT_EQ(realPath(tmp / "link"), realPath(tmp / "real"));
  // A path that does not exist gives nullopt instead of a made-up absolute path.
  EXPECT_EQ(realPath(tmp / "missing"), std::nullopt);
}

TEST(Files, OpeningErrorsNameThePathAndKeepErrno) {
  test_support::TempDir tmp;
  try {
    openFile(tmp / "missing", O_RDONLY, 0, "can not read");
    FAIL() << "opened a missing file";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ENOENT);
    // The message starts with the given text, then the path and ": ", and the error keeps errno as
    // its code.
    EXPECT_EQ(std::string(error.what()).rfind("can not read " + (tmp / "missing") + ": ", 0), 0u) << error.what();
  }
  EXPECT_TRUE(openFile(tmp / "new", O_WRONLY | O_CREAT, 0600));
  // Descriptors from openFile are opened with close-on-exec set.
  EXPECT_GE(::fcntl(openFile(tmp / "new", O_RDONLY).get(), F_GETFD) & FD_CLOEXEC, 1);
}

TEST(Files, DirectoryReaderListsEveryEntryOnce) {
  test_support::TempDir tmp;
  for (const char* name : {"a", "b.sh", ".hidden"}) std::ofstream(tmp / name) << "";
  // adopt takes a directory descriptor that is already open, and nextName returns names until it
  // gives nullopt.
  auto reader = DirectoryReader::adopt(openFile(tmp.path(), O_RDONLY | O_DIRECTORY), tmp.path());
  std::vector<std::string> names;
  while (auto name = reader.nextName()) names.push_back(*name);
  // The listing includes "." and ".." and hidden entries in no fixed order, hence the sort before
  // comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", ".hidden", "a", "b.sh"}));
  // open on a missing folder gives an empty result instead of throwing.
  EXPECT_FALSE(DirectoryReader::open(tmp / "missing"));
}

TEST(Base64, CanonicalAndLenientDecodingDifferOnlyWhereTheyShould) {
  for (std::string bytes : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                            std::string("\0\xff\x10 bytes", 9)}) {
    // Empty input, one, two and three bytes cover every padding length, and the last case holds a
    // NUL and high bytes.
    EXPECT_EQ(base64DecodeCanonical(base64Encode(bytes)), bytes);
    EXPECT_EQ(base64DecodeLenient(base64Encode(bytes)), bytes);
  }
  EXPECT_EQ(base64Encode("fo"), "Zm8=");
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::string> canonical;
    std::optional<std::string> lenient;  // none: ValueError
  } cases[] = {
      {"padded", "Zm8=", "fo", "fo"},
      {"blanks and line ends", "Zm9v\nYmFy \r\t", std::nullopt, "foobar"},
      {"unused bits set", "Zm9=", std::nullopt, "fo"},
      {"no padding", "Zm8", std::nullopt, std::nullopt},
      {"padding in the middle", "Zm=vYmFy", std::nullopt, std::nullopt},
      {"three pads", "Z===", std::nullopt, std::nullopt},
      {"outside the alphabet", "Zm9-", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Canonical decoding gives nullopt for anything but the exact standard form. Lenient decoding
    // skips blanks and ignores unused low bits, but still needs correct padding and only the
    // standard alphabet.
    EXPECT_EQ(base64DecodeCanonical(c.text), c.canonical);
    if (c.lenient) {
      EXPECT_EQ(base64DecodeLenient(c.text), *c.lenient);
    } else {
      EXPECT_THROW(base64DecodeLenient(c.text), ValueError);
    }
  }
  try {
    base64DecodeLenient("Zm8");
  } catch (const ValueError& error) {
    // Missing padding gives this exact error text.
    EXPECT_STREQ(error.what(), "invalid base64 data: incorrect padding");
  }
}
