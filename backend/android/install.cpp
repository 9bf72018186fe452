// The companion app install: qualify, refuse a downgrade, prove the APK, qualify again, install
// keeping the app's data, and read the installed version back.
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "backend/android/adb.h"
#include "backend/android/android.h"
#include "backend/android/texts.h"
#include "backend/core/errors.h"

namespace brisolt {

namespace {

namespace fs = std::filesystem;

long long version_code(const Json& entry) {
    return entry["version_code"].get<long long>();
}

long long min_sdk(const Json& verifier) {
    if (!verifier.contains("min_sdk")) throw std::runtime_error(android_texts::kNoMinSdk);
    if (!is_whole_number(verifier["min_sdk"]))
        throw std::runtime_error(android_texts::kMinSdkNotWholeNumber);
    return verifier["min_sdk"].get<long long>();
}

// Android's package manager refused the APK ("Failure [INSTALL_FAILED_…]"): nothing changed.
bool refused_by_remote(const std::string& output) {
    return output.find("Failure [") != std::string::npos ||
           output.find("INSTALL_FAILED_") != std::string::npos;
}

}  // namespace

void install(Backend& backend, const std::string& serial) {
    install(backend, serial, AndroidServices{});
}

void install(Backend& backend, const std::string& serial, const AndroidServices& services) {
    const Json before = remote_info(backend, serial);
    const Json manifest = services.release(backend);
    const long long offered = manifest["version_code"].get<long long>();
    // An equal version is installed again; only a newer app on the remote is protected.
    if (version_code(before) > offered) throw CheckError(android_texts::kDowngrade);

    // A release already proven in this run is reused once its kept APK hashes as announced.
    const VerifiedApk apk = services.proven->apk(backend, manifest, services.verified_apk);

    // The download may take a while: the remote may have been swapped or updated meanwhile.
    const Json target = remote_info(backend, serial);
    const long long needed_sdk = min_sdk(apk.verifier);
    if (version_code(target) > offered || target["sdk"].get<long long>() < needed_sdk)
        throw CheckError(android_texts::kIncompatible);

    backend.update({{"phase", "installing"}, {"progress", 85}});
    // From here the app may have changed: a failure that is not the remote's own refusal
    // (INSTALL_FAILED_…, which leaves the app as it was) leaves it not read.
    Json after;
    try {
        const std::string output = adb_install(backend, serial, apk.apk);
        if (output.find("Success") == std::string::npos)
            throw CheckError(android_texts::kInstallNotConfirmed);
        after = remote_info(backend, serial);
    } catch (const DeviceCommandError& e) {
        if (!refused_by_remote(e.details)) note_fault(android_faults::kNotRead);
        throw;
    } catch (...) {
        if (noted_fault().empty()) note_fault(android_faults::kNotRead);  // keep a finer one
        throw;
    }
    if (version_code(after) != offered) throw CheckError(android_texts::kVersionNotConfirmed);
    backend.update({{"devices", Json::array({after})}});
    backend.update({{"phase", "done"}, {"progress", 100}, {"message", android_texts::kInstalled}});
}

}  // namespace brisolt
