// The two bridge operations: inspection and installation. Both end with a hard reset of the
// board that is always tried and never reported.
#include <stdlib.h>

#include <stdexcept>

#include "backend/bridge/bridge.h"
#include "backend/bridge/texts.h"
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

fs::path firmware_path(const Backend& backend) {
    return fs::absolute(backend.ASSETS / "bridge" / "firmware.bin");
}

}  // namespace

void inspect_bridge(Backend& backend, const std::string& port) {
    backend.update({{"phase", "bridge_identifying"}, {"progress", 0}, {"message", ""}});
    with_final_reset(port, [&] {
        const Json profile = bridge_identity(backend, port);
        TempFolder folder("brisolt-p4-check-");
        validate_bridge_layout(backend, read_protected(port, folder.path() / "protected.bin"));
        folder.remove();
        Json entry = {{"port", port},
                      {"status", "qualified"},
                      {"model", profile["board"]},
                      {"version", profile["version"]},
                      {"id", profile["qualified_mac"]}};
        backend.update({{"bridges", Json::array({entry})},
                        {"phase", "bridge_ready"},
                        {"message", bridge_texts::kReady}});
    });
}

void install_bridge(Backend& backend, const std::string& port, const std::string& expected_id) {
    // Neither the shipped files nor the operator's confirmation need the board: when they fail,
    // the board is not contacted at all, not even reset.
    const Json shipped = bridge_profile(backend);
    if (expected_id != shipped["qualified_mac"].get<std::string>())
        throw CheckError(bridge_texts::kIdentityNotConfirmed);

    with_final_reset(port, [&] {
        backend.update({{"phase", "bridge_verifying"}, {"progress", 5}});
        bridge_identity(backend, port);
        TempFolder folder("brisolt-p4-install-");
        const std::string reference = read_protected(port, folder.path() / "protected-before.bin");
        validate_bridge_layout(backend, reference);

        backend.update({{"phase", "bridge_installing"}, {"progress", 30}});
        const std::string firmware = firmware_path(backend).string();
        bridge_tool(port, {"write-flash", "0x10000", firmware});

        backend.update({{"phase", "bridge_verifying"}, {"progress", 80}});
        bridge_tool(port, {"verify-flash", "0x10000", firmware});
        if (read_protected(port, folder.path() / "protected-after.bin") != reference)
            throw CheckError(bridge_texts::kProtectedChanged);
        folder.remove();

        backend.update(
            {{"phase", "bridge_done"}, {"progress", 100}, {"message", bridge_texts::kDone}});
    });
}

}  // namespace brisolt
