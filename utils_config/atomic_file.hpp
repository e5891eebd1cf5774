#pragma once
// Replacing a file's text so that readers see the old or the new text, never
// an empty or partial file, and a crash mid-write leaves the old file.
#include <string>
#include <string_view>

namespace utils_config {

// Writes `text` to a temporary file beside the file `path` names, flushes it
// to disk and renames it over that file. When `path` is a symbolic link, the
// file it finally points to is replaced and the link stays. An existing file
// keeps its permission bits (and, where allowed, its owner); a new one gets
// 0666 less the umask. When the folder does not let a file be created beside
// it, or the target exists and is not a regular file, the file is written in
// place instead, emptied first. std::system_error naming `path` on failure;
// the temporary file never outlives the call.
void replaceFileContent(const std::string& path, std::string_view text);

}  // namespace utils_config
