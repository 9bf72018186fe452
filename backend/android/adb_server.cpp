/*
 * Finds out which adb server holds the local port by speaking adb's protocol over a plain socket,
 * then compares its version with the bundled adb's. refuse_foreign_adb_server makes that
 * comparison and throws on a mismatch, so it has to run before a client command that could replace
 * the server. The start and end functions share one flag: adb_server_note_start must run before
 * the first command that could start a server, or that server would be taken for one already
 * there.
 */
#include "backend/android/adb_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>

#include "backend/android/adb.h"
#include "backend/android/android.h"
#include "backend/android/texts.h"
#include "backend/core/errors.h"

namespace brisolt {

namespace {

constexpr int kDefaultPort = 5037;

// Closes the descriptor on every return path of the probe. A copy would close the same descriptor
// twice.
struct Socket {
    int fd = -1;
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
};

// send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into an
// error return instead of a SIGPIPE that would end the process.
bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// TCP may deliver a reply in pieces, so this reads until count bytes are in. A close, an error or
// a time-out gives a shorter string, which the callers' comparisons and length check reject.
std::string receive(int fd, size_t count) {
    std::string got;
    char buf[64];
    while (got.size() < count) {
        const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, count - got.size()), 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

std::optional<int> hex_number(const std::string& text) {
    if (text.size() != 4) return std::nullopt;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 16);
    if (end != text.c_str() + text.size()) return std::nullopt;
    return static_cast<int>(value);
}

}  // namespace

std::optional<int> adb_server_port() {
    // A variable that is set but empty counts too, since only its presence is tested.
    if (std::getenv("ANDROID_ADB_SERVER_ADDRESS") || std::getenv("ADB_SERVER_SOCKET"))
        return std::nullopt;
    const char* text = std::getenv("ANDROID_ADB_SERVER_PORT");
    if (!text) return kDefaultPort;
    char* end = nullptr;
    // The end pointer exposes trailing text: "5038x" stops at the x and is refused.
    const long port = std::strtol(text, &end, 10);
    // A value adb refuses: it then says so in its own words, and starts no server.
    if (*text == '\0' || *end != '\0' || port <= 0 || port > 65535) return std::nullopt;
    return static_cast<int>(port);
}

std::optional<int> adb_server_version(int port) {
    Socket s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (s.fd < 0) return std::nullopt;
    // Two seconds for a blocked send or receive, so a listener that stays silent yields -1 instead
    // of hanging the caller.
    const timeval wait{2, 0};
    ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return std::nullopt;
    // adb's host protocol: four hexadecimal digits of length, the request; "OKAY", four digits
    // of length and the version in four hexadecimal digits.
    if (!send_all(s.fd, "000chost:version")) return -1;
    if (receive(s.fd, 4) != "OKAY") return -1;
    const auto length = hex_number(receive(s.fd, 4));
    // An unreadable length is an empty optional, which also differs from 4.
    if (length != 4) return -1;
    // "0029" gives 41.
    return hex_number(receive(s.fd, 4)).value_or(-1);
}

int bundled_adb_version(const Backend& backend) {
    static std::mutex lock;
    static std::map<std::string, int> known;  // by the adb's path: tests run several
    const std::string path = adb_path(backend).string();
    {
        // The lock is not held while adb runs. Two threads may both miss and ask, and the later
        // one stores its result over the other's.
        std::lock_guard<std::mutex> hold(lock);
        if (auto found = known.find(path); found != known.end()) return found->second;
    }
    // "Android Debug Bridge version 1.0.41": the server's version is the last number.
    int version = -1;
    const std::string text = adb(backend, {"version"});
    const std::string_view key = "Android Debug Bridge version ";
    if (const size_t at = text.find(key); at != std::string::npos) {
        const size_t end = text.find('\n', at);
        // Without a newline, end is npos and the count is huge, but substr stops at the end of the
        // text. "1.0.41" then gives 41 from what follows its last dot.
        const std::string number = text.substr(at + key.size(), end - at - key.size());
        if (const size_t dot = number.rfind('.'); dot != std::string::npos)
            version = std::atoi(number.c_str() + dot + 1);
    }
    std::lock_guard<std::mutex> hold(lock);
    // An unreadable version is remembered as -1, whereas an exception from adb stores nothing and
    // the next call asks again.
    known[path] = version;
    return version;
}

void refuse_foreign_adb_server(const Backend& backend) {
    const auto port = adb_server_port();
    if (!port) return;
    const auto running = adb_server_version(*port);
    if (!running) return;  // none: adb starts the bundled one
    const int bundled = bundled_adb_version(backend);
    // Both sides use -1 for unknown, so equality alone would let two unknown versions pass as a
    // match.
    if (*running == bundled && bundled >= 0) return;
    note_fault(android_faults::kForeignAdbServer);
    // Not a CheckError: scan catches those per device and would list the remote as unsupported
    // instead of stopping.
    throw std::runtime_error(android_texts::kForeignAdbServer + std::to_string(*port) +
                             android_texts::kForeignAdbServerVersion +
                             (*running < 0 ? std::string("?") : std::to_string(*running)) +
                             android_texts::kForeignAdbServerOurs + std::to_string(bundled));
}

namespace {
// Starts as true, so an end without a noted start kills nothing.
std::atomic<bool> server_was_there{true};
}

void adb_server_note_start() {
    const auto port = adb_server_port();
    // A listener that answers with -1 also counts as there.
    server_was_there = !port || adb_server_version(*port).has_value();
}

void adb_server_end_if_started(const Backend& backend) {
    if (server_was_there) return;
    try {
        adb(backend, {"kill-server"});
    } catch (const std::exception&) {
    }
}

}  // namespace brisolt
