#pragma once
// Pure readers of adb's output, kept apart from the I/O so that they can be proved on real
// captures. They accept what real adb prints: server notices ("* daemon …", "adb server version
// … killing...") before or after the heading, CR LF, a blank line after the device list, the
// padded columns of `devices -l`, serials with spaces, and the device path of both USB backends.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisolt {

struct ListedDevice {
    std::string serial;
    std::string state;                 // adb's state as printed (device, unauthorized, offline,
                                       // no permissions…)
    std::vector<std::string> details;  // the descriptive fields of `devices -l`
};

// The devices of a `devices` or `devices -l` listing, in adb's order: the heading (the first
// line with text that is no notice) is skipped, and so are server notices and lines with fewer
// than two fields.
std::vector<ListedDevice> parse_device_list(std::string_view output);

// The reports of `adb track-devices`: each is four hexadecimal digits giving the length of what
// follows, then that many bytes, one line per device in the form of the short listing (serial,
// TAB, state), read as the listing's lines are; the first report comes at once, then one on every
// change. Takes every complete report off the front of `pending` and returns the devices of the
// last one; nullopt when none is complete yet. std::runtime_error when the output is no report.
std::optional<std::vector<ListedDevice>> take_device_reports(std::string& pending);

// True when the listing shows `serial` in state "device" attached over USB: a field beginning
// "usb:" (adb's native USB backend), or a bus-port path such as "3-1" or "9-1.4.1" as the first
// descriptive field (its libusb backend). A network device or an emulator has neither.
bool usb_authorized(const std::vector<ListedDevice>& listing, const std::string& serial);

// 1 to 100 characters, each an ASCII letter or digit, '.', '_', ':' or '-'.
bool valid_serial(std::string_view serial);

// The digits after the first "versionCode=" that has any; 0 when there is none.
long long parse_version_code(std::string_view package_dump);
// The text after the first "versionName=" that a non-blank character follows, to the end of its
// line with trailing blanks removed; nullopt when there is none, or when it is "null".
std::optional<std::string> parse_version_name(std::string_view package_dump);
// The SDK level: trimmed text that is an optional sign and decimal digits; else CheckError.
long long parse_sdk(std::string_view text);
// True when `name` followed by "=true" stands in the text with no letter, digit or underscore
// right before the name or right after "true".
bool cloud_flag(std::string_view diagnostic, std::string_view name);

}  // namespace brisolt
