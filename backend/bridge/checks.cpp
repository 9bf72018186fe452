// The shipped firmware profile, the board proof and the protected-region check. What the board
// answers is read by the pure readers of tool_output.h.
#include <cstring>
#include <stdexcept>

#include "backend/bridge/bridge.h"
#include "backend/bridge/texts.h"
#include "backend/bridge/tool_output.h"
#include "backend/core/digest.h"
#include "backend/core/errors.h"
#include "backend/core/files.h"
#include "backend/core/text.h"

namespace brisolt {

namespace {

namespace fs = std::filesystem;

constexpr double kAppOffset = 65536;
constexpr double kAppLimit = 2097152;

fs::path bridge_file(const Backend& backend, const char* name) {
    return backend.ASSETS / "bridge" / name;
}

// Every key is required with its JSON type; anything else is a malformed profile, reported with
// the file and the key.
void require_keys(const Json& profile, const fs::path& path) {
    if (!profile.is_object())
        throw std::runtime_error(bridge_texts::kTheProfile + path.string() +
                                 bridge_texts::kProfileNotObject);
    auto fail = [&](const char* key, const char* what) {
        throw std::runtime_error(bridge_texts::kTheProfile + path.string() + ": \"" + key + "\" " +
                                 what);
    };
    for (const char* key : {"sha256", "partition_sha256", "app_offset", "app_limit",
                            "qualified_mac", "board", "version"}) {
        auto it = profile.find(key);
        if (it == profile.end()) fail(key, bridge_texts::kKeyMissing);
        bool number = std::strcmp(key, "app_offset") == 0 || std::strcmp(key, "app_limit") == 0;
        if (number ? !it->is_number() : !it->is_string())
            fail(key, number ? bridge_texts::kKeyNotNumber : bridge_texts::kKeyNotString);
    }
    // An empty identity would be found in any board's output and would equal an absent
    // confirmation: it would qualify every board.
    const std::string mac = profile["qualified_mac"].get<std::string>();
    if (mac.empty()) fail("qualified_mac", bridge_texts::kKeyEmpty);
    // The board's identity is found in the tool's output lower-cased: an identity with a capital
    // letter would refuse the one qualified board, and only after running the tool.
    if (mac != ascii_lower(mac)) fail("qualified_mac", bridge_texts::kKeyNotLowerCase);
}

}  // namespace

Json bridge_profile(const Backend& backend) {
    const fs::path path = bridge_file(backend, "profile.json");
    Json profile;
    try {
        profile = parse_json(read_file(path));
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(bridge_texts::kTheProfile + path.string() + ": " + e.what());
    }
    require_keys(profile, path);

    const fs::path firmware = bridge_file(backend, "firmware.bin");
    if (sha256_file_hex(firmware) != profile["sha256"].get<std::string>() ||
        sha256_file_hex(bridge_file(backend, "partitions.bin")) !=
            profile["partition_sha256"].get<std::string>())
        throw CheckError(bridge_texts::kFirmwareAltered);

    // Compared by value: 65536 and 65536.0 are the same number.
    const double limit = profile["app_limit"].get<double>();
    if (profile["app_offset"].get<double>() != kAppOffset || limit != kAppLimit ||
        static_cast<double>(fs::file_size(firmware)) > limit)
        throw CheckError(bridge_texts::kApplicationPartition);
    return profile;
}

Json bridge_identity(const Backend& backend, const std::string& port) {
    Json profile = bridge_profile(backend);

    if (!board_qualified(bridge_tool(port, {"chip-id"}),
                         profile["qualified_mac"].get<std::string>()))
        throw CheckError(bridge_texts::kNotQualified);
    if (!protection_off(bridge_tool(port, {"get-security-info"})))
        throw CheckError(bridge_texts::kProtection);
    if (!flash_size_qualified(bridge_tool(port, {"flash-id"})))
        throw CheckError(bridge_texts::kFlashSize);
    return profile;
}

void validate_bridge_layout(const Backend& backend, const std::string& protected_region) {
    const std::string table = read_file(bridge_file(backend, "partitions.bin"));
    const bool fits = kPartitionTableOffset + table.size() <= kProtectedLength;
    if (protected_region.size() != kProtectedLength || !fits ||
        protected_region.compare(kPartitionTableOffset, table.size(), table) != 0)
        throw CheckError(bridge_texts::kLayout);
}

}  // namespace brisolt
