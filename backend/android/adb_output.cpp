#include "backend/android/adb_output.h"

#include <charconv>
#include <stdexcept>

#include "backend/android/texts.h"
#include "backend/core/errors.h"
#include "backend/core/text.h"

namespace brisolt {

namespace {

bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool digit(char c) {
    return c >= '0' && c <= '9';
}

bool word_char(char c) {
    return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

struct Field {
    std::string_view text;
    size_t at;  // where it starts in the line
};

std::vector<Field> fields(std::string_view line) {
    std::vector<Field> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && blank(line[i])) ++i;
        size_t start = i;
        while (i < line.size() && !blank(line[i])) ++i;
        if (i > start) out.push_back({line.substr(start, i - start), start});
    }
    return out;
}

// "no permissions (missing udev rules? …); see […]": adb's one state of two words.
bool no_permissions_at(const std::vector<Field>& f, size_t i) {
    return f[i].text == "no" && i + 1 < f.size() && f[i + 1].text.starts_with("permissions");
}
constexpr std::string_view kNoPermissions = "no permissions";

// The words adb prints for a connection's state.
bool state_at(const std::vector<Field>& f, size_t i) {
    static constexpr std::string_view kStates[] = {
        "device", "offline",  "unauthorized", "authorizing", "connecting", "bootloader",
        "host",   "recovery", "rescue",       "sideload",    "detached",   "unknown"};
    for (std::string_view state : kStates)
        if (f[i].text == state) return true;
    return no_permissions_at(f, i);
}

// Lines adb prints on standard output that are not about a device: the notices of a server that
// starts, or that is replaced by one of another version, before or after the heading.
bool notice(std::string_view line) {
    return line.starts_with("* ") || line.starts_with("adb server ");
}

// One device line, or nothing when it has fewer than two fields. The short listing puts a TAB
// between the serial and the state; the long one pads the serial with spaces. A serial may hold
// spaces itself (a wireless-debugging service name such as
// "adb-R58N123-AbCdEf (2)._adb-tls-connect._tcp"), so the state is the first word after the
// serial's first one that is one of adb's states; a line with no such word is read as serial and
// state in its first two fields.
std::optional<ListedDevice> device_line(std::string_view line) {
    const size_t tab = line.find('\t');
    if (tab != std::string_view::npos) {
        const std::string_view serial = trim(line.substr(0, tab));
        const auto rest = fields(line.substr(tab + 1));
        if (serial.empty() || rest.empty()) return std::nullopt;
        const bool no_permissions = no_permissions_at(rest, 0);
        ListedDevice d{
            std::string(serial), std::string(no_permissions ? kNoPermissions : rest[0].text), {}};
        for (size_t k = no_permissions ? 2 : 1; k < rest.size(); ++k)
            d.details.emplace_back(rest[k].text);
        return d;
    }
    const auto f = fields(line);
    if (f.size() < 2) return std::nullopt;
    size_t state = 1;
    while (state < f.size() && !state_at(f, state)) ++state;
    if (state == f.size()) state = 1;
    const Field& last = f[state - 1];
    const bool no_permissions = no_permissions_at(f, state);
    ListedDevice d{std::string(line.substr(f[0].at, last.at + last.text.size() - f[0].at)),
                   std::string(no_permissions ? kNoPermissions : f[state].text),
                   {}};
    for (size_t k = state + (no_permissions ? 2 : 1); k < f.size(); ++k)
        d.details.emplace_back(f[k].text);
    return d;
}

// adb's native USB backend names the device's path "usb:1-1"; its libusb backend prints the
// bare bus and port path: digits, a hyphen, digits, and optional ".digits" hops ("3-1",
// "9-1.4.1"). adb prints that path right after the state.
bool bus_port_path(std::string_view field) {
    size_t i = 0;
    auto digits = [&] {
        const size_t start = i;
        while (i < field.size() && digit(field[i])) ++i;
        return i > start;
    };
    if (!digits() || i == field.size() || field[i++] != '-' || !digits()) return false;
    while (i < field.size())
        if (field[i++] != '.' || !digits()) return false;
    return true;
}

}  // namespace

std::vector<ListedDevice> parse_device_list(std::string_view output) {
    std::vector<ListedDevice> devices;
    bool heading_seen = false;
    size_t pos = 0;
    while (pos <= output.size()) {
        size_t end = output.find('\n', pos);
        if (end == std::string_view::npos) end = output.size();
        std::string_view line = output.substr(pos, end - pos);
        pos = end + 1;
        if (notice(line)) continue;
        if (!heading_seen) {
            heading_seen = !trim(line).empty();
            continue;
        }
        if (auto d = device_line(line)) devices.push_back(std::move(*d));
    }
    return devices;
}

std::optional<std::vector<ListedDevice>> take_device_reports(std::string& pending) {
    std::optional<std::vector<ListedDevice>> last;
    size_t at = 0;
    while (pending.size() - at >= 4) {
        size_t length = 0;
        for (size_t k = at; k < at + 4; ++k) {
            const char c = pending[k];
            const int value = digit(c)               ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (value < 0) throw std::runtime_error(android_texts::kNotADeviceReport);
            length = length * 16 + static_cast<size_t>(value);
        }
        if (pending.size() - at - 4 < length) break;
        const std::string_view report(pending.data() + at + 4, length);
        std::vector<ListedDevice> devices;
        size_t pos = 0;
        while (pos < report.size()) {
            size_t end = report.find('\n', pos);
            if (end == std::string_view::npos) end = report.size();
            if (auto d = device_line(report.substr(pos, end - pos)))
                devices.push_back(std::move(*d));
            pos = end + 1;
        }
        last = std::move(devices);
        at += 4 + length;
    }
    pending.erase(0, at);
    return last;
}

bool usb_authorized(const std::vector<ListedDevice>& listing, const std::string& serial) {
    for (const auto& d : listing) {
        if (d.serial != serial || d.state != "device") continue;
        if (!d.details.empty() && bus_port_path(d.details[0])) return true;
        for (const auto& field : d.details)
            if (field.starts_with("usb:")) return true;
    }
    return false;
}

bool valid_serial(std::string_view serial) {
    if (serial.empty() || serial.size() > 100) return false;
    for (char c : serial)
        if (!word_char(c) && c != '.' && c != ':' && c != '-') return false;
    return true;
}

long long parse_version_code(std::string_view dump) {
    static constexpr std::string_view key = "versionCode=";
    for (size_t at = dump.find(key); at != std::string_view::npos; at = dump.find(key, at + 1)) {
        size_t start = at + key.size(), end = start;
        while (end < dump.size() && digit(dump[end])) ++end;
        if (end == start) continue;
        long long value = 0;
        auto [ptr, ec] = std::from_chars(dump.data() + start, dump.data() + end, value);
        if (ec != std::errc()) throw CheckError(android_texts::kVersionCodeOutOfRange);
        return value;
    }
    return 0;
}

std::optional<std::string> parse_version_name(std::string_view dump) {
    static constexpr std::string_view key = "versionName=";
    for (size_t at = dump.find(key); at != std::string_view::npos; at = dump.find(key, at + 1)) {
        const size_t start = at + key.size();
        if (start == dump.size() || blank(dump[start])) continue;
        // The name runs to the end of its line: a build may put spaces in it
        // ("11.0.62 (448-160311229)"). Android prints "null" for an app without one.
        size_t end = dump.find('\n', start);
        if (end == std::string_view::npos) end = dump.size();
        const std::string_view name = trim(dump.substr(start, end - start));
        if (name == "null") return std::nullopt;
        return std::string(name);
    }
    return std::nullopt;
}

long long parse_sdk(std::string_view text) {
    std::string_view t = trim(text);
    std::string_view digits = t;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    bool ok = !digits.empty();
    for (char c : digits) ok = ok && digit(c);
    long long value = 0;
    if (ok) {
        auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        ok = ec == std::errc();
        if (t[0] == '-') value = -value;
    }
    if (!ok) throw CheckError(android_texts::kSdkNotWholeNumber + ("\"" + std::string(t) + "\""));
    return value;
}

bool cloud_flag(std::string_view text, std::string_view name) {
    const std::string needle = std::string(name) + "=true";
    for (size_t at = text.find(needle); at != std::string_view::npos;
         at = text.find(needle, at + 1)) {
        size_t after = at + needle.size();
        bool clean_before = at == 0 || !word_char(text[at - 1]);
        bool clean_after = after == text.size() || !word_char(text[after]);
        if (clean_before && clean_after) return true;
    }
    return false;
}

}  // namespace brisolt
