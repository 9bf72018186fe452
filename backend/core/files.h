#pragma once
// Whole-file reading and writing. Every descriptor is opened close-on-exec, so that no program
// the backend starts (adb's server lives on after its command) inherits one. Failures raise
// std::system_error: "Cannot read FILE: reason" or "Cannot write FILE: reason".
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace brisolt {

std::string read_file(const std::filesystem::path& path);
// Hands the file to `take` in pieces, so that a large file is never held whole.
void read_file_in_pieces(const std::filesystem::path& path,
                         const std::function<void(std::string_view)>& take);
// Creates or truncates the file (mode 0644 before the umask) and writes `bytes`.
void write_file(const std::filesystem::path& path, std::string_view bytes);
// Writes `bytes` to a private temporary file (0600 from its creation) in the same folder and
// renames it into place: the file never exists with wider permissions, nor half written.
void write_private_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace brisolt
