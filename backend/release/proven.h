#pragma once
// The companion APK proven in this service run, kept so that later installs of the same release
// neither download nor prove it again. One private folder of the backend's (0700) holds the APK
// (0600); the verifier's object and the manifest's description of the release stay in memory.
// The folder outlives the install that made it, unlike a step's temporary folder: it goes with
// forget(), which the service runs at its end. It is made in the session folder when the service
// has one (the shell's private folder, which the shell removes at quit even though its
// termination request ends the backend with no clean-up of its own), else in the system's
// temporary folder.
#include <filesystem>
#include <functional>
#include <optional>

#include "backend/core/backend.h"
#include "backend/core/json.h"
#include "backend/core/paths.h"
#include "backend/release/release.h"

namespace brisolt {

class ProvenRelease {
  public:
    // Downloads and proves the release into a fresh folder; verified_apk outside tests.
    using Prove =
        std::function<VerifiedApk(Backend&, const Json& manifest, const std::filesystem::path&)>;

    // The proven APK of the validated `manifest`. The kept one when the manifest describes the
    // same release and the kept file still has the announced size and SHA-256 (hashed again on
    // every call); otherwise what was kept is dropped, and the release is proven as the first
    // time in a "brisolt-usb-" step folder and its APK moved into the private folder. A failed
    // proof leaves nothing kept. `phase` and `progress`: those of `prove`; a reuse shows
    // "downloading" with 0, then "verifying" with 75.
    VerifiedApk apk(Backend& backend, const Json& manifest, const Prove& prove = verified_apk);
    // Removes the private folder with its content; nothing is kept afterwards.
    void forget();
    // The private folder; nullopt while nothing is kept.
    std::optional<std::filesystem::path> folder() const;

  private:
    std::optional<TempFolder> folder_;
    Json release_;   // the manifest keys that the kept proof answered
    Json verifier_;  // the verifier's object for the kept APK
};

// The service's one kept release. Installs run one at a time and the service forgets it only
// after its last job, so it needs no lock.
ProvenRelease& proven_release();

}  // namespace brisolt
