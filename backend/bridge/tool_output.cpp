#include "backend/bridge/tool_output.h"

#include "backend/core/text.h"

namespace brisolt {

namespace {

// What the tool prints for the one qualified board; patterns of its output, not operator texts.
constexpr std::string_view kRevision = "revision v1.3";
constexpr std::string_view kSecureBootOff = "Secure Boot: Disabled";
constexpr std::string_view kEncryptionOff = "Flash Encryption: Disabled";
constexpr std::string_view kFlashSize = "16MB";

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

}  // namespace

bool board_qualified(std::string_view chip_id_output, std::string_view qualified_mac) {
    const std::string identity = ascii_lower(chip_id_output);
    return !qualified_mac.empty() && contains(identity, qualified_mac) &&
           contains(identity, kRevision);
}

bool protection_off(std::string_view security_output) {
    return contains(security_output, kSecureBootOff) && contains(security_output, kEncryptionOff);
}

bool flash_size_qualified(std::string_view flash_id_output) {
    return contains(flash_id_output, kFlashSize);
}

}  // namespace brisolt
