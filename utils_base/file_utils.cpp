/*
 * Blocking helpers for files and processes, built on std::filesystem, iostreams and POSIX calls.
 * Reads go through readBytes and readText, which checks UTF-8 and turns every line end into "\n",
 * so digests and comparisons see one form of the text. Writes go through ensure_dir_exists, which
 * expands "~" and makes the parent folder, and then through writeBytes. shiftPrint indents after
 * each break that isLineBreakAt recognises, and checkPIDAlive parses a PID file and probes that
 * process with signal 0.
 */
#include "utils_base/file_utils.hpp"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "utils_base/digest.hpp"
#include "utils_base/errors.hpp"
#include "utils_base/json_line.hpp"
#include "utils_base/logger.hpp"
#include "utils_base/text_utils.hpp"

namespace fs = std::filesystem;

namespace utils_base {
namespace {

bool pathExists(const std::string& path) {
  std::error_code ec;
  // The error_code form never throws, so a path that cannot be examined counts as absent.
  return fs::exists(path, ec);
}

// The whole file as bytes; std::system_error when it cannot be read.
std::string readBytes(const std::string& path) {
  std::error_code ec;
  // A folder is refused up front with EISDIR, so reading one reports that error.
  if (fs::is_directory(path, ec)) throwSystemError("can not read " + path, EISDIR);
  std::ifstream in(path, std::ios::binary);
  if (!in) throwSystemError("can not open " + path);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reaching the end sets eofbit; only badbit marks a failed read.
  if (in.bad()) throwSystemError("can not read " + path);
  return data;
}

// Text as read in text mode: UTF-8 checked, "\r\n" and a lone "\r" made "\n".
std::string readText(const std::string& path) {
  std::string bytes = readBytes(path);
  if (!isValidUtf8(bytes)) throw ValueError("can not decode " + path + " as UTF-8");
  return normalizeLineEnds(bytes);
}

void writeBytes(const std::string& path, std::string_view content, std::ios::openmode mode) {
  std::ofstream out(path, mode | std::ios::binary);
  if (!out) throwSystemError("can not open " + path);
  out.write(content.data(), std::streamsize(content.size()));
  // Flushing before the check makes a write error show here and not at close, where the destructor
  // would not report it.
  out.flush();
  if (!out) throwSystemError("can not write " + path);
}

bool isLineBreakAt(std::string_view text, size_t i, size_t& length) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  if (c == '\r') {
    // "\r\n" counts as one break of length 2; a lone "\r" has length 1.
    length = (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
    return true;
  }
  // The one-byte breaks are \n, \v, \f and the separators 0x1c to 0x1e.
  if (c == '\n' || c == '\v' || c == '\f' || c == 0x1c || c == 0x1d || c == 0x1e) {
    length = 1;
    return true;
  }
  // U+0085 is C2 85; U+2028 and U+2029 are E2 80 A8 / E2 80 A9.
  if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
    length = 2;
    return true;
  }
  if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
      (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
    length = 3;
    return true;
  }
  return false;
}

}  // namespace

std::string expandUser(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  size_t slash = path.find('/');
  std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string home;
  if (user.empty()) {
    if (const char* env = std::getenv("HOME")) {
      home = env;
    } else {
      struct passwd* entry = getpwuid(getuid());
      if (entry == nullptr) return path;
      home = entry->pw_dir;
    }
  } else {
    // An unknown user leaves the path unchanged.
    struct passwd* entry = getpwnam(user.c_str());
    if (entry == nullptr) return path;
    home = entry->pw_dir;
  }
  while (!home.empty() && home.back() == '/') home.pop_back();
  std::string expanded = home + (slash == std::string::npos ? "" : path.substr(slash));
  // With HOME=/ the path "~" strips to nothing, and "/" is returned in its place.
  return expanded.empty() ? "/" : expanded;
}

std::string ensure_dir_exists(const std::string& filename) {
  std::string expanded = expandUser(filename);
  std::string folder = dirname(expanded);
  // An empty folder part needs no folder to be made.
  if (!folder.empty() && !pathExists(folder)) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    // Another process may have made it in between: only a real failure counts.
    if (ec && !fs::is_directory(folder)) throw std::system_error(ec, "can not create folder " + folder);
  }
  return expanded;
}

void write_file_content(const std::string& filename, std::string_view content, std::string_view mode,
                        bool warning_exist) {
  // The warning checks the expanded path, but it fires only for the exact mode "w" and not for
  // "wb".
  if (pathExists(expandUser(filename)) && warning_exist && mode == "w") {
    logger.warning(filename + " already exist, will overwrite");
  }
  std::string path = ensure_dir_exists(filename);
  std::ios::openmode openMode;
  // Letters are tried in the order a, w, x: "ab" appends, "wb" truncates, and a mode with none of
  // them, such as "r", is refused.
  if (mode.find('a') != std::string_view::npos) {
    openMode = std::ios::app;
  } else if (mode.find('w') != std::string_view::npos) {
    openMode = std::ios::trunc;
  } else if (mode.find('x') != std::string_view::npos) {
    // An existing path fails with EEXIST before anything is opened.
    if (pathExists(path)) throwSystemError("can not create " + path, EEXIST);
    openMode = std::ios::trunc;
  } else {
    throw ValueError("invalid mode: '" + std::string(mode) + "'");
  }
  writeBytes(path, content, std::ios::out | openMode);
}

std::optional<std::string> read_file_content(const std::string& filename, bool md5) {
  // The path is used as given, without expanding "~".
  if (!pathExists(filename)) return std::nullopt;
  std::string text = readText(filename);
  // The digest is taken over the normalised text, so the same content with "\r\n" or "\n" line
  // ends gives one digest.
  if (md5) return md5Hex(text);
  return text;
}

std::string contentText(const nlohmann::ordered_json& content) { return dumpJsonLine(content, false); }

bool check_content_md5(const nlohmann::ordered_json& content, const std::string& save_file) {
  const std::string digest = md5Hex(contentText(content));
  const std::string expanded = expandUser(save_file);
  // The save file holds only the 32 hex digits, written with no newline, so when the content is
  // unchanged the text read back equals the fresh digest.
  if (pathExists(expanded) && readText(expanded) == digest) return true;
  // A missing file or a different digest is overwritten, so the next call with the same content
  // returns true.
  writeBytes(ensure_dir_exists(save_file), digest, std::ios::out | std::ios::trunc);
  return false;
}

std::string shiftPrint(std::string_view msg, int shift, bool shiftFirstLine) {
  // A negative shift counts as zero.
  const std::string prefix(size_t(shift > 0 ? shift : 0), ' ');
  std::string out = shiftFirstLine ? prefix : std::string();
  for (size_t i = 0; i < msg.size();) {
    size_t length = 0;
    if (isLineBreakAt(msg, i, length)) {
      out.append(msg.substr(i, length));
      i += length;
      // Blanks follow a break only when more text comes after it, so shiftPrint("a\nb\n", 2) gives
      // "  a\n  b\n" with no blanks at the end.
      if (i < msg.size()) out += prefix;
    } else {
      out += msg[i++];
    }
  }
  return out;
}

bool checkPIDAlive(const std::string& pid_filename) {
  if (!pathExists(pid_filename)) return false;
  std::string text = readText(pid_filename);
  const char* blanks = " \t\n\r\v\f";
  size_t first = text.find_first_not_of(blanks);
  size_t last = text.find_last_not_of(blanks);
  // Surrounding blanks are dropped, so " +42\n" leaves "+42", and a text of only blanks leaves "".
  std::string number = first == std::string::npos ? "" : text.substr(first, last - first + 1);
  std::string_view digits = number;
  // One optional sign: from_chars takes "-" itself, so "+-5" must be caught here.
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits.front() == '-') digits = {};
  }
  long long pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // Text left over after the digits, as in "42x", makes from_chars stop early, and the whole text
  // counts as invalid.
  if (digits.empty() || ec == std::errc::invalid_argument || end != digits.data() + digits.size()) {
    throw ValueError("invalid literal for int() with base 10: '" + number + "'");
  }
  // Values beyond 32 bits are refused before the cast to pid_t.
  if (ec == std::errc::result_out_of_range || pid > INT32_MAX || pid < INT32_MIN) {
    throw ValueError("process identifier out of range: " + number);
  }
  // Signal 0 sends nothing: kill succeeds only when the process exists and this process may signal
  // it, so a process that may not be signalled reads as not alive.
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

}  // namespace utils_base
