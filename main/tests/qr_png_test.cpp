/*
 * Tests how text is split into QR segments, which version and error-correction level encodeQrCode
 * picks, and how writeQrPng renders a code as a 1-bit greyscale PNG. shapeOf reduces segments to
 * mode-and-length pairs for comparison, and readPngHeader reads the fixed IHDR fields straight
 * from the file's bytes. zbarDecode runs the external zbarimg decoder to show that the written
 * image scans back to the input. Tests that need zbarimg are skipped when haveZbar does not find
 * it.
 */
#include "main/qr_png.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "main/tests/test_support.hpp"
#include "utils_base/digest.hpp"

namespace kiv_daemon {
namespace {

using Mode = qrcodegen::QrSegment::Mode;

// A segment reduced to what the split decides: numeric or byte mode, and how many characters it
// holds.
struct SegmentShape {
  bool numeric;
  int chars;
  bool operator==(const SegmentShape&) const = default;
};

std::vector<SegmentShape> shapeOf(const std::vector<qrcodegen::QrSegment>& segments) {
  std::vector<SegmentShape> shape;
  for (const auto& segment : segments) {
    // Modes are static objects, so comparing addresses tells which one a segment uses; the split
    // may only produce numeric or byte segments.
    EXPECT_TRUE(&segment.getMode() == &Mode::NUMERIC || &segment.getMode() == &Mode::BYTE);
    shape.push_back({&segment.getMode() == &Mode::NUMERIC, segment.getNumChars()});
  }
  return shape;
}

TEST(QrSegments, DigitRunsOfTwentyOrMoreAreNumeric) {
  const std::string run20(20, '7');
  struct Case {
    const char* name;
    std::string text;
    std::vector<SegmentShape> shape;
  };
  // A 19-digit run stays inside one byte segment (2+19+2 = 23). In the run-at-both-ends case the
  // final "1" joins the second run, giving 21 digits.
  const std::vector<Case> cases = {
      {"hex identity", utils_base::sha256Hex("00:11:22:33:44:55"), {{false, 64}}},
      {"19 digits stay bytes", "ab" + std::string(19, '1') + "cd", {{false, 23}}},
      {"20 digits in the middle", "ab" + run20 + "cd", {{false, 2}, {true, 20}, {false, 2}}},
      {"run at both ends", run20 + "x" + run20 + "1", {{true, 20}, {false, 1}, {true, 21}}},
      {"digits only", std::string(64, '0'), {{true, 64}}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shapeOf(makeQrSegments(c.text)), c.shape);
  }
}

struct PngHeader {
  uint32_t width, height;
  int bitDepth, colorType, interlace;
};

PngHeader readPngHeader(const std::string& bytes) {
  // 33 bytes is the 8-byte signature plus a length field, the "IHDR" tag at offset 12, 13 data
  // bytes and a 4-byte CRC.
  EXPECT_GE(bytes.size(), 33u);
  EXPECT_EQ(bytes.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(bytes.substr(12, 4), "IHDR");
  auto be32 = [&](std::size_t at) {
    uint32_t value = 0;
    // Big-endian: each new byte shifts the earlier ones up by 8 bits. The unsigned char cast keeps
    // bytes above 0x7f from sign-extending.
    for (int i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
  };
  // IHDR data: width at 16, height at 20, bit depth at 24, colour type at 25, then compression,
  // filter and interlace at 28.
  return {be32(16), be32(20), bytes[24], bytes[25], bytes[28]};
}

std::optional<std::string> zbarDecode(const std::string& path) {
  // zbarimg prints unrelated D-Bus noise on standard error here.
  const std::string command = "zbarimg -q --raw '" + path + "' 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return std::nullopt;
  std::string output;
  char buffer[256];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe.get())) output.append(buffer, n);
  // release() hands the handle over so the unique_ptr does not close it a second time. A nonzero
  // status, including "no code found", gives nullopt.
  if (::pclose(pipe.release()) != 0) return std::nullopt;
  // Removes the one line end that zbarimg prints after the data.
  if (output.ends_with('\n')) output.pop_back();
  return output;
}

// `command -v` exits with 0 only when the shell finds the program.
bool haveZbar() { return std::system("command -v zbarimg >/dev/null 2>&1") == 0; }

TEST(QrPng, IdentityImageIsVersion5At450Pixels) {
  if (!haveZbar()) GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
  testing::TempDir tmp;
  const std::string identity = utils_base::sha256Hex("00:11:22:33:44:55");
  const auto code = encodeQrCode(identity);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(code->getVersion(), 5);
  EXPECT_EQ(code->getErrorCorrectionLevel(), qrcodegen::QrCode::Ecc::MEDIUM);

  const std::string path = (tmp.path() / "id.png").string();
  testing::writeFile(path, std::string(100000, 'x'));  // an older, larger file is replaced
  writeQrPng(*code, path);
  const std::string bytes = testing::readFile(path);
  const PngHeader header = readPngHeader(bytes);
  // 450 = (37 + 8) * 10: version 5 has 17 + 4*5 = 37 modules, a 4-module quiet zone on each side,
  // and 10 pixels per module, as in the formula checked below.
  EXPECT_EQ(header.width, 450u);
  EXPECT_EQ(header.height, 450u);
  EXPECT_EQ(header.bitDepth, 1);
  EXPECT_EQ(header.colorType, 0);  // greyscale
  EXPECT_EQ(header.interlace, 0);
  // A result under 100000 bytes shows that none of the earlier content was left past the new
  // image's end.
  EXPECT_LT(bytes.size(), 100000u);
  EXPECT_EQ(zbarDecode(path), identity);
}

TEST(QrPng, SizeFollowsTheVersion) {
  if (!haveZbar()) GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
  testing::TempDir tmp;
  const std::string text = "ab" + std::string(40, '5') + "0123456789abcdef0123";  // numeric run packs denser
  const auto code = encodeQrCode(text);
  ASSERT_TRUE(code.has_value());
  const std::string path = (tmp.path() / "digits.png").string();
  writeQrPng(*code, path);
  const PngHeader header = readPngHeader(testing::readFile(path));
  EXPECT_EQ(header.width, static_cast<uint32_t>((code->getSize() + 8) * 10));
  EXPECT_EQ(header.width, header.height);
  EXPECT_EQ(zbarDecode(path), text);
}

// 4000 byte-mode characters exceed even version 40's capacity, so encoding gives no value instead
// of throwing.
TEST(QrPng, TooLongTextGivesNoCode) { EXPECT_FALSE(encodeQrCode(std::string(4000, 'x')).has_value()); }

TEST(QrPng, UnwritablePathIsAnError) {
  const auto code = encodeQrCode("x");
  ASSERT_TRUE(code.has_value());
  // A folder that can not be opened is reported as a system_error.
  EXPECT_THROW(writeQrPng(*code, "/nonexistent-folder/x.png"), std::system_error);
}

}  // namespace
}  // namespace kiv_daemon
