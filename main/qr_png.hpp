#pragma once
// The QR code of a text and its PNG image.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <qrcodegen/qrcodegen.hpp>

namespace kiv_daemon {

// The text in byte mode, except that each run of 20 or more decimal digits
// becomes a numeric segment of its own (denser, so the symbol may be smaller).
std::vector<qrcodegen::QrSegment> makeQrSegments(std::string_view text);

// The smallest symbol at level M (no level boost, mask by penalty score);
// nullopt when the text does not fit any version.
std::optional<qrcodegen::QrCode> encodeQrCode(std::string_view text);

inline constexpr int kQrModulePixels = 10;
inline constexpr int kQrBorderModules = 4;

// Writes `code` as a 1-bit greyscale PNG (dark = 0), 10 px per module with a
// 4-module white border, creating or replacing `path`.
// Throws std::system_error when the file cannot be opened, RuntimeError when
// libpng fails.
void writeQrPng(const qrcodegen::QrCode& code, const std::string& path);

}  // namespace kiv_daemon
