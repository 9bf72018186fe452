#pragma once
// The release on offer and the proof of the companion archive and APK.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backend/core/backend.h"
#include "backend/core/json.h"

namespace brisolt {

// One HTTPS GET under the download guards; returns the body. With a destination, the body is
// written there once the connection is closed, and `progress` rises to at most 70.
std::string fetch(Backend& backend, const std::string& url, long long limit,
                  const std::optional<std::filesystem::path>& destination = std::nullopt);
// Returns `url` unchanged when the manifest may name it; else CheckError
// "Download address not allowed".
std::string safe_url(const std::string& url);
// Returns the manifest unchanged when it passes every rule; else the rule's CheckError.
const Json& validate_manifest(const Json& manifest);
// Fetches and validates the release manifest.
Json release(Backend& backend);

struct VerifiedApk {
    std::filesystem::path apk;  // "companion.apk" in the folder
    Json verifier;              // the verifier's JSON object
};
// Downloads and proves the archive and the APK in `folder` (which the caller removes).
VerifiedApk verified_apk(Backend& backend, const Json& manifest,
                         const std::filesystem::path& folder);

// The "--check-release" mode; returns the exit status.
int check_release(Backend& backend);

namespace detail {

// True when the ZIP file begins with a local file header ("PK\3\4") at offset 0 and its central
// directory has an entry whose local header starts there: no byte stands before the first
// entry. A reader that goes by the central directory ignores such bytes, and so does the APK's
// v1 signature, but a reader that starts at the front of the file does not.
bool zip_begins_with_first_entry(std::string_view zip);

inline constexpr long long kManifestLimit = 65536;
inline constexpr size_t kPiece = 65536;  // largest piece of a body read at a time

// The rules that one answer goes through as it arrives, apart from the transport that delivers
// it, so that they can be exercised piece by piece.
class DownloadGuard {
  public:
    explicit DownloadGuard(long long limit) : limit_(limit) {}
    // The status and the Content-Length header (nullopt when absent), before any body byte.
    // Throws on a redirect, any other status outside 200-299, a malformed or too large length.
    void head(long status, const std::optional<std::string>& content_length);
    // One piece of the body; throws "Download too large" once the body passes the limit.
    // Returns the progress a saved download shows after it.
    int piece(std::string_view bytes);
    // The body ended; throws "Incomplete download" when it differs from the announced length.
    void end() const;

    long long announced() const { return announced_; }
    std::string& body() { return body_; }

  private:
    long long limit_;
    long long announced_ = 0;  // 0: no length announced
    std::string body_;
};

}  // namespace detail

}  // namespace brisolt
