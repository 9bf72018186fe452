#pragma once
// The adb contract: one function per command line the backend sends to Android Debug Bridge.
// Each builds its argument list here and nowhere else; `adb` puts the tool's path in front and
// runs it, so a missing tool, a non-zero status and a time-out surface as the runner raises them.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "backend/core/backend.h"

namespace brisolt {

// How long one adb call may run, and the install. These are the product's values; a test build
// may shorten them ("adb" and "adb-install" in settings::tool_timeout).
inline constexpr std::chrono::seconds kAdbTimeout{25};
inline constexpr std::chrono::seconds kAdbInstallTimeout{180};
std::chrono::milliseconds adb_timeout();
std::chrono::milliseconds adb_install_timeout();

// ASSETS/platform-tools/adb.
std::filesystem::path adb_path(const Backend& backend);
// Runs adb with `args` and returns its standard output.
std::string adb(const Backend& backend, const std::vector<std::string>& args,
                std::chrono::milliseconds timeout = adb_timeout());

// adb devices
std::string adb_devices(const Backend& backend);
// adb devices -l
std::string adb_devices_long(const Backend& backend);
// adb track-devices: the device watch's long-lived child (not run through `adb`, which waits for
// its end), so only its command line is given here.
std::vector<std::string> adb_track_devices_command(const Backend& backend);
// adb -s S shell getprop ro.product.model
std::string adb_model(const Backend& backend, const std::string& serial);
// adb -s S shell dumpsys package PACKAGE
std::string adb_package_dump(const Backend& backend, const std::string& serial);
// adb -s S shell getprop ro.build.version.sdk
std::string adb_sdk(const Backend& backend, const std::string& serial);
// adb -s S shell content call --uri content://PACKAGE.state --method cloud_profile_diagnostic
std::string adb_cloud_diagnostic(const Backend& backend, const std::string& serial);
// adb -s S shell content call --uri content://PACKAGE.state --method cloud_profile_prepare
// Only the exit status counts.
void adb_cloud_prepare(const Backend& backend, const std::string& serial);
// adb -s S install -r APK (replaces the app and keeps its data)
std::string adb_install(const Backend& backend, const std::string& serial,
                        const std::filesystem::path& apk);

}  // namespace brisolt
