#pragma once
// The bridge board (an ESP32-P4 on a USB serial port): the flashing-tool wrapper, the shipped
// firmware profile, the board proof, and the two operations built on them.
//
// A board is written only after the shipped files, the board's identity, its protection state,
// its flash size and its protected first 64 KiB have all been proved; after the write, the
// image is verified and the protected region is proved byte for byte unchanged.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/backend.h"
#include "backend/core/json.h"

namespace brisolt {

// How long one flashing-tool command may run, and the final reset. These are the product's
// values; a test build may shorten them in settings::tool_timeout: "bridge" for every command,
// "bridge-COMMAND" for one command alone (e.g. "bridge-write-flash"), "bridge-reset" for the
// final reset. One command alone is what a test on a busy machine needs: the commands before
// the one it makes hang keep the product's time.
inline constexpr std::chrono::seconds kBridgeToolTimeout{180};
inline constexpr std::chrono::seconds kBridgeResetTimeout{60};
std::chrono::milliseconds bridge_tool_timeout(std::string_view command = {});
std::chrono::milliseconds bridge_reset_timeout();
inline constexpr size_t kProtectedLength = 0x10000;  // flash addresses 0 to 0xFFFF
inline constexpr size_t kPartitionTableOffset = 0x8000;

// Runs the flashing tool against `port` through the backend's own executable in its
// --flash-tool mode, with the fixed options (chip, port, baud, no reset) before `args`, and
// returns its standard output. A port that is not exactly one of the present ports is refused
// before any process starts (CheckError); a non-zero exit raises DeviceCommandError; a time-out
// raises the runner's failure. Without `timeout`, the command's (the first of `args`) applies.
// `on_output`, when given, sees the tool's standard output as it comes (RunOptions::on_output).
std::string bridge_tool(const std::string& port, const std::vector<std::string>& args,
                        std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                        std::function<void(std::string_view)> on_output = {});

// What a failed bridge operation left the board in (STATE's `fault`, note_fault).
namespace bridge_faults {
// Nothing was written: the board holds what it held before.
inline constexpr std::string_view kUntouched = "bridge_untouched";
// The write began and did not end: the board's program is incomplete.
inline constexpr std::string_view kIncomplete = "bridge_incomplete";
// The write ended but its verification, or the proof of the protected region, did not.
inline constexpr std::string_view kUnverified = "bridge_unverified";
// The tool read back other data than it wrote.
inline constexpr std::string_view kDataMismatch = "bridge_data_mismatch";
// The protected region differs from what this process first read from the board.
inline constexpr std::string_view kProtectedChanged = "bridge_protected_changed";
}  // namespace bridge_faults

// Reads assets/bridge/profile.json afresh and proves firmware.bin and partitions.bin against
// their digests and the application partition's fixed layout. Returns the profile.
Json bridge_profile(const Backend& backend);

// Proves the board at `port` against the profile: identity and chip revision, protection
// state, flash size, each step only after the previous one passed. Returns the profile.
Json bridge_identity(const Backend& backend, const std::string& port);

// Checks the protected region read from the board (addresses 0 to 0xFFFF): exactly 64 KiB,
// holding the shipped partition table at 0x8000.
void validate_bridge_layout(const Backend& backend, const std::string& protected_region);

// The action "bridge_inspect": proves the board and records it as the one qualified bridge.
void inspect_bridge(Backend& backend, const std::string& port);
// The action "bridge_install": after the operator confirmed `expected_id`, proves the board
// again, writes and verifies the application image and proves the protected region unchanged.
void install_bridge(Backend& backend, const std::string& port, const std::string& expected_id);

}  // namespace brisolt
