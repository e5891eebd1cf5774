#pragma once
// Small blocking file and process helpers. Paths are texts; "~" is expanded
// only by ensure_dir_exists and the functions that write through it.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace utils_base {

// "~" or "~user" at the start of `path` replaced by the home folder; otherwise unchanged.
std::string expandUser(const std::string& path);

// Expands "~", creates the parent folder (with its parents) when missing and
// returns the expanded path. Throws std::system_error when a folder cannot be made.
std::string ensure_dir_exists(const std::string& filename);

// Writes `content` ("w" replaces, "a" appends; "b" in the mode writes bytes
// unchanged). Warns "<filename> already exist, will overwrite" for mode "w".
void write_file_content(const std::string& filename, std::string_view content, std::string_view mode = "w",
                        bool warning_exist = true);

// nullopt when nothing exists at `filename`; else its text with "\r\n" and "\r"
// turned into "\n", or, with md5, the MD5 of that text in lower-case hex.
std::optional<std::string> read_file_content(const std::string& filename, bool md5 = false);

// The one-line JSON text whose MD5 check_content_md5 keeps (member order kept,
// ", " and ": ", non-ASCII unescaped, floats as "2.0", "1e+16", "NaN").
std::string contentText(const nlohmann::ordered_json& content);

// True when the digest of `content` equals the one in `save_file`; otherwise
// writes the new digest there and returns false.
bool check_content_md5(const nlohmann::ordered_json& content, const std::string& save_file);

// `msg` with `shift` blanks after every line break (and first, when asked).
std::string shiftPrint(std::string_view msg, int shift, bool shiftFirstLine = true);

// True when the process named in the PID file exists and may be signalled.
// Throws ValueError for text that is not an integer.
bool checkPIDAlive(const std::string& pid_filename);

}  // namespace utils_base
