#pragma once
// SHA-256 digests as 64 lower-case hexadecimal digits (OpenSSL's EVP interface).
#include <filesystem>
#include <string>
#include <string_view>

namespace brisolt {

std::string sha256_hex(std::string_view bytes);
// Reads the file in pieces; a file that cannot be read raises std::runtime_error naming it.
std::string sha256_file_hex(const std::filesystem::path& path);

}  // namespace brisolt
