#include "backend/android/adb.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "backend/core/os.h"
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

std::vector<std::string> content_call(const std::string& serial, const std::string& method) {
    return on_device(serial, {"content", "call", "--uri",
                              "content://" + settings::PACKAGE + ".state", "--method", method});
}

// Whether something accepts connections on the adb server's loopback port. A connection on the
// loopback interface is accepted or refused at once, so a blocking connect() takes no time.
bool adb_server_answers() {
    if (std::getenv("ANDROID_ADB_SERVER_ADDRESS") || std::getenv("ADB_SERVER_SOCKET")) return true;
    long port = 5037;
    if (const char* v = std::getenv("ANDROID_ADB_SERVER_PORT")) {
        char* end = nullptr;
        port = std::strtol(v, &end, 10);
        // adb refuses such a port itself; nothing of ours to end then.
        if (*v == '\0' || *end != '\0' || port <= 0 || port > 65535) return true;
    }
    const int fd = os::make_socket();
    if (fd < 0) return true;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool answers =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return answers;
}

std::atomic<bool> server_was_there{true};

}  // namespace

void adb_server_note_start() {
    server_was_there = adb_server_answers();
}

void adb_server_end_if_started(const Backend& backend) {
    if (server_was_there) return;
    try {
        adb(backend, {"kill-server"});
    } catch (const std::exception&) {
    }
}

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
    std::vector<std::string> argv = {adb_path(backend).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, {.timeout = timeout});
}

std::string adb_devices(const Backend& backend) {
    return adb(backend, {"devices"});
}

std::string adb_devices_long(const Backend& backend) {
    return adb(backend, {"devices", "-l"});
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

void adb_cloud_prepare(const Backend& backend, const std::string& serial) {
    adb(backend, content_call(serial, "cloud_profile_prepare"));
}

std::string adb_install(const Backend& backend, const std::string& serial,
                        const std::filesystem::path& apk) {
    return adb(backend, {"-s", serial, "install", "-r", apk.string()}, adb_install_timeout());
}

}  // namespace brisolt
