#pragma once
// Pure readers of the flashing tool's output, kept apart from the I/O so that they can be proved
// on the released tool's own texts. Each is a plain substring test on the whole output as it
// was printed: no line or field is parsed, so whatever the tool prints around a command's body
// (its preamble, notes and warnings, the closing reset line) does not change the answer.
#include <string_view>

namespace brisolt {

// "chip-id": the output, lower-cased, holds `qualified_mac` and the qualified chip revision
// ("revision v1.3"). An empty MAC qualifies no board.
bool board_qualified(std::string_view chip_id_output, std::string_view qualified_mac);

// "get-security-info": secure boot and flash encryption both reported disabled, in the tool's
// own letter case ("Secure Boot: Disabled", "Flash Encryption: Disabled").
bool protection_off(std::string_view security_output);

// "flash-id": the detected flash size is the profile's 16 MB ("16MB").
bool flash_size_qualified(std::string_view flash_id_output);

}  // namespace brisolt
