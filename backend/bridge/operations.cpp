// The two bridge operations: inspection and installation. Both end with a hard reset of the
// board that is always tried and never reported.
#include <stdlib.h>

#include <stdexcept>

#include "backend/bridge/bridge.h"
#include "backend/bridge/texts.h"
#include "backend/bridge/tool_output.h"
#include "backend/core/errors.h"
#include "backend/core/files.h"
#include "backend/core/paths.h"

namespace brisolt {

namespace {

namespace fs = std::filesystem;

// The protected region (flash addresses 0 to 0xFFFF), read by the tool into `file`.
std::string read_protected(const std::string& port, const fs::path& file) {
    bridge_tool(port, {"read-flash", "0", "0x10000", file.string()});
    return read_file(file);
}

// Ends every operation on the board. The tool applies the last --after it is given, so this
// command ends with a hard reset. Whatever happens here never replaces the operation's outcome.
void final_reset(const std::string& port) noexcept {
    try {
        bridge_tool(port, {"--after", "hard-reset", "chip-id"}, bridge_reset_timeout());
    } catch (...) {
    }
}

// Runs `steps` and then the final reset, whatever the steps' outcome; a failure of the steps is
// raised after the reset has been tried.
template <typename Steps>
void with_final_reset(const std::string& port, Steps steps) {
    try {
        steps();
    } catch (...) {
        final_reset(port);
        throw;
    }
    final_reset(port);
}

// Runs `steps`; when they fail, notes what the board was left in: `fault` as the steps last set
// it, or a data mismatch when the tool's own words say the flash does not hold what it wrote.
template <typename Steps>
void with_fault_of(const std::string_view& fault, Steps steps) {
    try {
        steps();
    } catch (const DeviceCommandError& e) {
        note_fault(fault != bridge_faults::kUntouched && data_mismatch(e.details)
                       ? bridge_faults::kDataMismatch
                       : fault);
        throw;
    } catch (...) {
        note_fault(fault);
        throw;
    }
}

// Refuses `region`, just read from the proved board, when it is not the protected region this
// process first read from it (the first read is remembered by the board's identity), noting the
// fault for the page.
void refuse_changed_region(Backend& backend, const Json& profile, const std::string& region,
                           std::string_view& fault) {
    const std::string id = profile["qualified_mac"].get<std::string>();
    if (backend.first_protected_region(id, region) == region) return;
    fault = bridge_faults::kProtectedChanged;
    throw CheckError(bridge_texts::kProtectedChanged);
}

// Moves `progress` through the write's part of the bar (30 to 79) as the tool prints its own
// percentage; the bar never goes back.
std::function<void(std::string_view)> write_progress(Backend& backend) {
    return [&backend, reader = ProgressReader(), shown = 30](std::string_view piece) mutable {
        const auto percent = reader.feed(piece);
        if (!percent) return;
        const int now = 30 + *percent * 49 / 100;
        if (now <= shown) return;
        shown = now;
        backend.update({{"progress", now}});
    };
}

fs::path firmware_path(const Backend& backend) {
    return fs::absolute(backend.ASSETS / "bridge" / "firmware.bin");
}

}  // namespace

void inspect_bridge(Backend& backend, const std::string& port) {
    backend.update({{"phase", "bridge_identifying"}, {"progress", 0}, {"message", ""}});
    std::string_view fault = bridge_faults::kUntouched;
    with_final_reset(port, [&] {
        with_fault_of(fault, [&] {
            const Json profile = bridge_identity(backend, port);
            TempFolder folder("brisolt-p4-check-");
            const std::string region = read_protected(port, folder.path() / "protected.bin");
            folder.remove();
            refuse_changed_region(backend, profile, region, fault);
            validate_bridge_layout(backend, region);
            Json entry = {{"port", port},
                          {"status", "qualified"},
                          {"model", profile["board"]},
                          {"version", profile["version"]},
                          {"id", profile["qualified_mac"]}};
            backend.update({{"bridges", Json::array({entry})},
                            {"phase", "bridge_ready"},
                            {"message", bridge_texts::kReady}});
        });
    });
}

void install_bridge(Backend& backend, const std::string& port, const std::string& expected_id) {
    // Neither the shipped files nor the operator's confirmation need the board: when they fail,
    // the board is not contacted at all, not even reset.
    const Json shipped = bridge_profile(backend);
    if (expected_id != shipped["qualified_mac"].get<std::string>())
        throw CheckError(bridge_texts::kIdentityNotConfirmed);

    std::string_view fault = bridge_faults::kUntouched;
    with_final_reset(port, [&] {
        with_fault_of(fault, [&] {
            backend.update({{"phase", "bridge_verifying"}, {"progress", 5}});
            const Json profile = bridge_identity(backend, port);
            TempFolder folder("brisolt-p4-install-");
            const std::string before =
                read_protected(port, folder.path() / "protected-before.bin");
            // A retry after a write that changed the region compares with the region as this
            // process first found it, never with what that write left.
            refuse_changed_region(backend, profile, before, fault);
            validate_bridge_layout(backend, before);

            backend.update({{"phase", "bridge_installing"}, {"progress", 30}});
            const std::string firmware = firmware_path(backend).string();
            fault = bridge_faults::kIncomplete;
            bridge_tool(port, {"write-flash", "0x10000", firmware}, std::nullopt,
                        write_progress(backend));

            fault = bridge_faults::kUnverified;
            backend.update({{"phase", "bridge_verifying"}, {"progress", 80}});
            bridge_tool(port, {"verify-flash", "0x10000", firmware});
            refuse_changed_region(backend, profile,
                                  read_protected(port, folder.path() / "protected-after.bin"), fault);
            folder.remove();

            backend.update(
                {{"phase", "bridge_done"}, {"progress", 100}, {"message", bridge_texts::kDone}});
        });
    });
}

}  // namespace brisolt
