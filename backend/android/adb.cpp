/*
 * Turns each request to a remote into an adb argument list, runs it and hands back the raw output
 * for the parsers in adb_output to read. Commands for the remote's shell are built by on_device,
 * and the calls to the companion app by content_call on top of it. Nothing here checks a serial or
 * the text adb returns; callers do both.
 */
#include "backend/android/adb.h"

#include <string>

#include "backend/core/run.h"
#include "backend/core/settings.h"

namespace brisolt {

namespace {

// "-s S shell" and the words of the remote command. adb joins the words with spaces for the
// remote shell, which is why every caller passes fixed words and a serial that remote_info has
// already checked against the serial alphabet.
std::vector<std::string> on_device(const std::string& serial, std::vector<std::string> words) {
    std::vector<std::string> args = {"-s", serial, "shell"};
    args.insert(args.end(), words.begin(), words.end());
    return args;
}

// The companion app answers these methods only from kCloudVersion on, so callers compare the
// installed version code first.
std::vector<std::string> content_call(const std::string& serial, const std::string& method) {
    return on_device(serial, {"content", "call", "--uri",
                              "content://" + settings::PACKAGE + ".state", "--method", method});
}

}  // namespace

std::chrono::milliseconds adb_timeout() {
    return settings::tool_timeout("adb", kAdbTimeout);
}

std::chrono::milliseconds adb_install_timeout() {
    return settings::tool_timeout("adb-install", kAdbInstallTimeout);
}

std::filesystem::path adb_path(const Backend& backend) {
    return backend.ASSETS / "platform-tools" / "adb";
}

std::string adb(const Backend& backend, const std::vector<std::string>& args,
                std::chrono::milliseconds timeout) {
    // Each argument stays a separate element, so a space in the tool's path or the APK's needs no
    // quoting.
    std::vector<std::string> argv = {adb_path(backend).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, {.timeout = timeout});
}

std::string adb_devices(const Backend& backend) {
    return adb(backend, {"devices"});
}

// usb_authorized needs this long form: the short listing lacks the fields that tell USB from
// network.
std::string adb_devices_long(const Backend& backend) {
    return adb(backend, {"devices", "-l"});
}

std::vector<std::string> adb_track_devices_command(const Backend& backend) {
    return {adb_path(backend).string(), "track-devices"};
}

std::string adb_model(const Backend& backend, const std::string& serial) {
    return adb(backend, on_device(serial, {"getprop", "ro.product.model"}));
}

std::string adb_package_dump(const Backend& backend, const std::string& serial) {
    return adb(backend, on_device(serial, {"dumpsys", "package", settings::PACKAGE}));
}

std::string adb_sdk(const Backend& backend, const std::string& serial) {
    return adb(backend, on_device(serial, {"getprop", "ro.build.version.sdk"}));
}

std::string adb_cloud_diagnostic(const Backend& backend, const std::string& serial) {
    return adb(backend, content_call(serial, "cloud_profile_diagnostic"));
}

// Success means only that the request went through; prepare_cloud then polls the diagnostic until
// the profile is ready.
void adb_cloud_prepare(const Backend& backend, const std::string& serial) {
    adb(backend, content_call(serial, "cloud_profile_prepare"));
}

std::string adb_install(const Backend& backend, const std::string& serial,
                        const std::filesystem::path& apk) {
    // Callers must still look for "Success" in the returned text. The longer limit replaces the
    // default, 180 seconds against 25.
    return adb(backend, {"-s", serial, "install", "-r", apk.string()}, adb_install_timeout());
}

}  // namespace brisolt
