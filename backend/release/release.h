#pragma once
// The release on offer and the proof of the companion archive and APK.
#include <filesystem>
#include <optional>
#include <string>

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

}  // namespace brisolt
