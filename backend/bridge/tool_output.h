#pragma once
// Pure readers of the flashing tool's output, kept apart from the I/O so that they can be proved
// on the released tool's own texts. Each is a plain substring test on the whole output as it
// was printed: no line or field is parsed, so whatever the tool prints around a command's body
// (its preamble, notes and warnings, the closing reset line) does not change the answer.
#include <optional>
#include <string>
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

// The tool's own words for data that did not land as written: the write's check ("MD5 of file
// does not match data in flash!", "Write failed, the written flash region is empty.") or
// verify-flash ("Verification failed."). Anything else that ends a command is the line, the
// board or the host.
bool data_mismatch(std::string_view failure_output);

// Follows the percentage of the tool's progress bar ("Writing at 0x00010000 [=====>     ]
// 45.2% 94208/204848 bytes... "), fed the output as it arrives, cut anywhere: the bar is
// printed again and again, each time flushed, on a line of its own when the output is a pipe.
class ProgressReader {
  public:
    // The last whole percentage printed so far, when this piece completed one.
    std::optional<int> feed(std::string_view piece);

  private:
    std::string tail_;  // the end of what came before, where a number may have been cut
};

}  // namespace brisolt
