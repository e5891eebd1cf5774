/*
 * Turns a text into a QR code and writes that code as a PNG. makeQrSegments splits the text into
 * byte segments and numeric segments for long digit runs. encodeQrCode passes these segments to
 * qrcodegen and maps a text too long for any version to nullopt. writeQrPng expands each module to
 * a square of pixels inside a white border and packs the rows at one bit per pixel. libpng reports
 * an error by longjmp back into writePngRows, which then returns false, and the message saved by
 * onPngError becomes the exception text.
 */
#include "main/qr_png.hpp"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <memory>

#include "utils_base/errors.hpp"

namespace kiv_daemon {

std::vector<qrcodegen::QrSegment> makeQrSegments(std::string_view text) {
  constexpr std::size_t kMinNumericRun = 20;
  std::vector<qrcodegen::QrSegment> segments;
  std::size_t pendingBytesStart = 0;  // start of the text not yet in a segment
  auto flushBytes = [&](std::size_t end) {
    if (end > pendingBytesStart) {
      const std::vector<std::uint8_t> bytes(text.begin() + pendingBytesStart, text.begin() + end);
      segments.push_back(qrcodegen::QrSegment::makeBytes(bytes));
    }
  };
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    std::size_t runEnd = i;
    while (runEnd < text.size() && text[runEnd] >= '0' && text[runEnd] <= '9') ++runEnd;
    // A run shorter than 20 digits stays in the pending bytes. With "ab", 25 digits and "c", the
    // result is bytes "ab", a numeric segment of 25 digits and bytes "c"; with 5 digits instead,
    // the whole text is one byte segment.
    if (runEnd - i >= kMinNumericRun) {
      flushBytes(i);
      segments.push_back(qrcodegen::QrSegment::makeNumeric(std::string(text.substr(i, runEnd - i)).c_str()));
      pendingBytesStart = runEnd;
    }
    // Skipping the whole run means no digit is looked at twice.
    i = runEnd;
  }
  flushBytes(text.size());
  return segments;
}

std::optional<qrcodegen::QrCode> encodeQrCode(std::string_view text) {
  try {
    return qrcodegen::QrCode::encodeSegments(makeQrSegments(text), qrcodegen::QrCode::Ecc::MEDIUM,
                                             qrcodegen::QrCode::MIN_VERSION, qrcodegen::QrCode::MAX_VERSION,
                                             /*mask=*/-1, /*boostEcl=*/false);
  } catch (const qrcodegen::data_too_long&) {
    return std::nullopt;
  }
}

namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// Owns the libpng write and info structures.
class PngWriteStruct {
 public:
  PngWriteStruct(png_error_ptr onError, void* errorContext) {
    png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, errorContext, onError, onWarning);
    if (png_ != nullptr) info_ = png_create_info_struct(png_);
    if (png_ == nullptr || info_ == nullptr) throw utils_base::RuntimeError("libpng: out of memory");
  }
  ~PngWriteStruct() { png_destroy_write_struct(&png_, &info_); }
  PngWriteStruct(const PngWriteStruct&) = delete;
  PngWriteStruct& operator=(const PngWriteStruct&) = delete;
  png_structp png() const { return png_; }
  png_infop info() const { return info_; }

 private:
  static void onWarning(png_structp, png_const_charp) {}
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

// libpng reports errors by longjmp; the message is kept here on the way out.
struct PngErrorText {
  char text[256] = {};
};

void onPngError(png_structp png, png_const_charp message) {
  auto* error = static_cast<PngErrorText*>(png_get_error_ptr(png));
  // A message longer than the buffer is cut to 255 characters plus the terminating zero.
  std::snprintf(error->text, sizeof error->text, "%s", message);
  png_longjmp(png, 1);
}

// Everything that can longjmp happens here, with no object that has a
// destructor alive in this frame; the caller owns all resources.
bool writePngRows(png_structp png, png_infop info, std::FILE* file, png_uint_32 pixels, png_bytepp rows) {
  // setjmp returns nonzero when onPngError jumps back here, so any libpng failure in the calls
  // below ends as false.
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  png_init_io(png, file);
  png_set_IHDR(png, info, pixels, pixels, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

void writeQrPng(const qrcodegen::QrCode& code, const std::string& path) {
  const int modules = code.getSize() + 2 * kQrBorderModules;
  const int pixels = modules * kQrModulePixels;
  // Rounded up to whole bytes. A version 1 symbol has 21 modules, plus 8 of border, giving 290
  // pixels and 37 bytes per row, with the last 6 bits unused.
  const std::size_t rowBytes = (static_cast<std::size_t>(pixels) + 7) / 8;

  // 1 bit per pixel, most significant bit first; a set bit is white.
  std::vector<std::vector<png_byte>> rows(pixels, std::vector<png_byte>(rowBytes, 0));
  for (int y = 0; y < pixels; ++y) {
    // Dividing before subtracting maps pixels 0 to 39 to modules -4 to -1, which is the border.
    const int moduleY = y / kQrModulePixels - kQrBorderModules;
    for (int x = 0; x < pixels; ++x) {
      const int moduleX = x / kQrModulePixels - kQrBorderModules;
      // getModule answers false (light) outside the symbol, so the border is white.
      if (!code.getModule(moduleX, moduleY)) rows[y][x / 8] |= static_cast<png_byte>(0x80 >> (x % 8));
    }
  }
  std::vector<png_bytep> rowPointers;
  rowPointers.reserve(rows.size());
  for (auto& row : rows) rowPointers.push_back(row.data());

  const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
  if (!file) utils_base::throwSystemError("open " + path);
  PngErrorText error;
  // Declared after file, so the libpng structures are destroyed before the file is closed.
  const PngWriteStruct png(onPngError, &error);
  if (!writePngRows(png.png(), png.info(), file.get(), static_cast<png_uint_32>(pixels), rowPointers.data())) {
    throw utils_base::RuntimeError("write PNG " + path + ": " + error.text);
  }
  // The output goes through stdio buffers, so a failed write may only show when the buffers are
  // flushed here.
  if (std::fflush(file.get()) != 0 || std::ferror(file.get()) != 0) utils_base::throwSystemError("write " + path);
}

}  // namespace kiv_daemon
