// Cloud profile preparation: one request to the companion app, then polls of its diagnostic.
#include <algorithm>
#include <thread>

#include "backend/android/adb.h"
#include "backend/android/android.h"
#include "backend/android/texts.h"
#include "backend/core/errors.h"

namespace brisolt {

namespace {

constexpr int kPolls = 20;
constexpr std::chrono::seconds kPause{1};

// `active` is reported but does not decide: the profile is ready once it is valid, belongs to
// this remote and its account is provisioned. A missing record or flag counts as false.
bool ready(const Json& entry) {
    if (!entry.contains("cloud")) return false;
    const Json& cloud = entry["cloud"];
    for (const char* flag : {"profile_valid", "identity_matches", "account_provisioned"})
        if (!cloud.contains(flag) || cloud[flag] != true) return false;
    return true;
}

}  // namespace

void prepare_cloud(Backend& backend, const std::string& serial) {
    prepare_cloud(backend, serial, AndroidServices{});
}

void prepare_cloud(Backend& backend, const std::string& serial, const AndroidServices& services) {
    const Json first = remote_info(backend, serial);
    if (first["version_code"].get<long long>() < kCloudVersion)
        throw CheckError(android_texts::kCloudNeedsUpdate);

    backend.update({{"phase", "cloud_preparing"}, {"progress", 0}, {"message", ""}});
    adb_cloud_prepare(backend, serial);

    for (int i = 0; i < kPolls; ++i) {
        const Json entry = remote_info(backend, serial);
        backend.update({{"devices", Json::array({entry})}, {"progress", std::min(95, 5 * i)}});
        if (ready(entry)) {
            backend.update({{"phase", "cloud_done"}, {"progress", 100}, {"message", ""}});
            return;
        }
        if (services.pause)
            services.pause(kPause);
        else
            std::this_thread::sleep_for(kPause);
    }
    throw CheckError(android_texts::kCloudNotConfirmed);
}

}  // namespace brisolt
