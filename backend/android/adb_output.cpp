#include "backend/android/adb_output.h"

#include <charconv>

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

std::vector<std::string> fields(std::string_view line) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && blank(line[i])) ++i;
        size_t start = i;
        while (i < line.size() && !blank(line[i])) ++i;
        if (i > start) out.emplace_back(line.substr(start, i - start));
    }
    return out;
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
        // An adb that had to start its server announces it before the list; older versions
        // print these notices on standard output.
        if (line.starts_with("* ")) continue;
        if (!heading_seen) {
            heading_seen = true;
            continue;
        }
        auto f = fields(line);
        if (f.size() < 2) continue;
        devices.push_back({f[0], f[1], std::vector<std::string>(f.begin() + 2, f.end())});
    }
    return devices;
}

bool usb_authorized(const std::vector<ListedDevice>& listing, const std::string& serial) {
    for (const auto& d : listing) {
        if (d.serial != serial || d.state != "device") continue;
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
        size_t start = at + key.size(), end = start;
        while (end < dump.size() && !blank(dump[end])) ++end;
        if (end > start) return std::string(dump.substr(start, end - start));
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
