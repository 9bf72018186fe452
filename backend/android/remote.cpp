// Qualifying one remote, and the device scan.
#include "backend/android/adb.h"
#include "backend/android/adb_output.h"
#include "backend/android/adb_server.h"
#include "backend/android/android.h"
#include "backend/android/texts.h"
#include "backend/core/errors.h"
#include "backend/core/paths.h"
#include "backend/core/settings.h"
#include "backend/core/text.h"

namespace brisolt {

namespace {

const char* const kCloudFlags[] = {"profile_valid", "identity_matches", "account_provisioned",
                                   "active"};

Json other_state_entry(const ListedDevice& d) {
    return {{"id", d.serial}, {"status", d.state}, {"model", android_texts::kOtherStateModel}};
}

Json unsupported_entry(const ListedDevice& d) {
    return {
        {"id", d.serial}, {"status", "unsupported"}, {"model", android_texts::kUnsupportedModel}};
}

// The entry of one line of adb's listing, as the scan shows it.
Json listed_entry(Backend& backend, const ListedDevice& listed) {
    if (listed.state != "device") return other_state_entry(listed);
    try {
        return remote_info(backend, listed.serial);
    } catch (const CheckError&) {
        // A device that cannot be qualified is still shown; only failures that are not
        // checks (a time-out, adb missing) end the caller.
        return unsupported_entry(listed);
    }
}

}  // namespace

Json remote_info(Backend& backend, const std::string& serial) {
    // The serial travels on adb's command line and into the remote shell: only the alphabet of
    // real serials gets that far.
    if (!valid_serial(serial)) throw CheckError(android_texts::kInvalidDevice);
    refuse_foreign_adb_server(backend);
    if (!usb_authorized(parse_device_list(adb_devices_long(backend)), serial))
        throw CheckError(android_texts::kUsbRequired);
    if (trim(adb_model(backend, serial)) != android_texts::kQualifiedModel)
        throw CheckError(android_texts::kModelNotQualified);

    const std::string dump = adb_package_dump(backend, serial);
    // Android prints at least "Unable to find package" for an app that is not there: nothing at
    // all means the read itself failed, and the remote is not shown as without the app.
    if (trim(dump).empty()) {
        note_fault(android_faults::kNotRead);
        throw std::runtime_error(android_texts::kPackageDumpEmpty + serial);
    }
    const long long version_code = parse_version_code(dump);
    const auto version_name = parse_version_name(dump);
    const long long sdk = parse_sdk(adb_sdk(backend, serial));

    Json entry = {{"id", serial},
                  {"model", android_texts::kQualifiedModel},
                  {"status", "device"},
                  {"version_code", version_code},
                  {"version_name", version_name ? Json(*version_name) : Json(nullptr)},
                  {"sdk", sdk}};
    if (version_code >= kCloudVersion) {
        const std::string diagnostic = adb_cloud_diagnostic(backend, serial);
        Json cloud = Json::object();
        for (const char* flag : kCloudFlags) cloud[flag] = cloud_flag(diagnostic, flag);
        entry["cloud"] = std::move(cloud);
    }
    return entry;
}

void scan(Backend& backend) {
    scan(backend, AndroidServices{});
}

void scan(Backend& backend, const AndroidServices& services) {
    refuse_foreign_adb_server(backend);
    Json devices = Json::array();
    for (const auto& listed : parse_device_list(adb_devices(backend)))
        devices.push_back(listed_entry(backend, listed));

    Json bridges = Json::array();
    for (const auto& port : matching_paths(settings::port_patterns()))
        bridges.push_back(Json{{"port", port}, {"status", android_texts::kPortToIdentify}});
    backend.update({{"devices", devices}, {"bridges", bridges}});

    const Json manifest = services.release(backend);
    if (!manifest.contains("version_name") || !manifest["version_name"].is_string())
        throw std::runtime_error(android_texts::kManifestNoVersionName);
    backend.update(
        {{"release",
          {{"version_code", manifest["version_code"]}, {"version_name", manifest["version_name"]}}},
         {"message", ""}});
}

void refresh_remote(Backend& backend, const std::string& serial) {
    refuse_foreign_adb_server(backend);
    std::optional<Json> entry;
    for (const auto& listed : parse_device_list(adb_devices(backend)))
        if (listed.serial == serial) {
            entry = listed_entry(backend, listed);
            break;
        }
    // Only jobs write `devices`, one at a time: nothing changes it between this read and the
    // update below.
    const Json before = backend.snapshot()["devices"];
    Json devices = Json::array();
    bool merged = false;
    for (const auto& d : before) {
        if (d.value("id", "") != serial) {
            devices.push_back(d);
        } else if (entry && !merged) {
            devices.push_back(*entry);
            merged = true;
        }
    }
    if (entry && !merged) devices.push_back(*entry);
    backend.update({{"devices", devices}});
}

RemoteTracking adb_tracking() {
    return {.command =
                [](Backend& backend) {
                    refuse_foreign_adb_server(backend);
                    return adb_track_devices_command(backend);
                },
            .take = [](std::string& pending) -> std::optional<Json> {
                const auto devices = take_device_reports(pending);
                if (!devices) return std::nullopt;
                Json remotes = Json::array();
                for (const auto& d : *devices)
                    remotes.push_back(Json{{"id", d.serial}, {"status", d.state}});
                return remotes;
            }};
}

}  // namespace brisolt
