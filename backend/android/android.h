#pragma once
// Android remotes: qualification of one remote, the device scan, the companion app install and
// the cloud profile preparation. Everything reaches the devices through adb (adb.h).
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "backend/core/backend.h"
#include "backend/core/json.h"
#include "backend/core/watch.h"
#include "backend/release/proven.h"
#include "backend/release/release.h"

namespace brisolt {

// The companion app answers the cloud diagnostic and the cloud preparation from this version
// code on.
inline constexpr long long kCloudVersion = 194;

// What a failed Android action left the remote in (STATE's `fault`, note_fault).
namespace android_faults {
// The app on the remote could not be read (its state after the action is not known).
inline constexpr std::string_view kNotRead = "remote_not_read";
// Another program's adb server holds adb's port; nothing was sent to the remote.
inline constexpr std::string_view kForeignAdbServer = "adb_foreign_server";
}  // namespace android_faults

// Qualifies one remote and reads it: the qualified device entry
// {id, model, status, version_code, version_name, sdk[, cloud]}.
Json remote_info(Backend& backend, const std::string& serial);

// The action "scan": publishes devices and bridges, then the release summary.
void scan(Backend& backend);

// The action "remote_info": reads one remote as the scan reads one line of adb's listing and
// merges the entry into `devices` (in place of the entry with its id, else appended; removed
// when adb no longer lists it). Quiet: a failure that is no check leaves `devices` as it was.
void refresh_remote(Backend& backend, const std::string& serial);

// The remotes half of the device watch: adb's own tracking (adb track-devices), after the check
// that no other program's adb server holds adb's port (the client would kill it). Publishes
// [{id, status}] in adb's order.
RemoteTracking adb_tracking();

// The action "install": puts the release on offer onto one qualified remote, keeping its data.
void install(Backend& backend, const std::string& serial);

// The action "cloud": asks the companion app to prepare its cloud profile and polls its
// diagnostic until the profile is ready.
void prepare_cloud(Backend& backend, const std::string& serial);

// What the actions need from outside the Android part, as replaceable pieces so that tests can
// drive the install and the cloud polls without a relay or a real second of waiting.
struct AndroidServices {
    std::function<Json(Backend&)> release = brisolt::release;
    std::function<VerifiedApk(Backend&, const Json&, const std::filesystem::path&)> verified_apk =
        brisolt::verified_apk;
    ProvenRelease* proven = &proven_release();             // the release kept between installs
    std::function<void(std::chrono::milliseconds)> pause;  // empty: really sleep
};

void scan(Backend& backend, const AndroidServices& services);
void install(Backend& backend, const std::string& serial, const AndroidServices& services);
void prepare_cloud(Backend& backend, const std::string& serial, const AndroidServices& services);

}  // namespace brisolt
