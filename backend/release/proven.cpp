#include "backend/release/proven.h"

#include <system_error>

#include "backend/core/digest.h"

namespace brisolt {

namespace {

namespace fs = std::filesystem;

constexpr const char* kApkName = "companion.apk";

// What a proof of the archive and the APK read from the manifest: with all of these equal, a
// fresh proof would download the same bytes and compare them, and the verifier's object, with
// the same values. A key missing from the manifest makes it a release of its own.
Json described_release(const Json& manifest) {
    Json release = Json::object();
    for (const char* key :
         {"artifact_url", "artifact_bytes", "artifact_sha256", "apk_bytes", "apk_sha256", "package",
          "version_code", "version_name", "certificate_sha256"}) {
        if (!manifest.contains(key)) return nullptr;
        release[key] = manifest[key];
    }
    return release;
}

// True when `apk` is still a plain file of the manifest's size and SHA-256. Any fault in reading
// it counts as a change.
bool still_as_proven(const fs::path& apk, const Json& manifest) {
    try {
        std::error_code ec;
        if (!fs::is_regular_file(fs::symlink_status(apk, ec)) || ec) return false;
        const auto size = fs::file_size(apk, ec);
        if (ec || static_cast<long long>(size) != manifest["apk_bytes"].get<long long>())
            return false;
        return sha256_file_hex(apk) == manifest["apk_sha256"].get<std::string>();
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

VerifiedApk ProvenRelease::apk(Backend& backend, const Json& manifest, const Prove& prove) {
    const Json release = described_release(manifest);
    if (folder_ && !release.is_null() && release == release_) {
        backend.update({{"phase", "downloading"}, {"progress", 0}});
        const fs::path kept = folder_->path() / kApkName;
        if (still_as_proven(kept, manifest)) {
            backend.update({{"phase", "verifying"}, {"progress", 75}});
            return {kept, verifier_};
        }
    }
    forget();

    TempFolder step("brisolt-usb-");
    VerifiedApk proven = prove(backend, manifest, step.path());
    try {
        if (backend.session_folder.empty())
            folder_.emplace("brisolt-release-");
        else
            folder_.emplace("brisolt-release-", backend.session_folder);
        const fs::path kept = folder_->path() / kApkName;
        fs::permissions(proven.apk, fs::perms::owner_read | fs::perms::owner_write);
        fs::rename(proven.apk, kept);
        proven.apk = kept;
    } catch (...) {
        forget();
        throw;
    }
    release_ = release;
    verifier_ = proven.verifier;
    step.remove();
    return proven;
}

void ProvenRelease::forget() {
    folder_.reset();
    release_ = nullptr;
    verifier_ = nullptr;
}

std::optional<fs::path> ProvenRelease::folder() const {
    if (!folder_) return std::nullopt;
    return folder_->path();
}

ProvenRelease& proven_release() {
    static ProvenRelease kept;
    return kept;
}

}  // namespace brisolt
