// The readers of the flashing tool's output, on what the released esptool 5 prints
// (tests/support/esptool_texts.h gives where each text comes from).
#include "backend/bridge/tool_output.h"

#include <gtest/gtest.h>

#include <string>

#include "backend/core/text.h"
#include "tests/support/esptool_texts.h"

namespace brisolt {
namespace {

using namespace test::esptool;

std::string revision(const std::string& chip) {
    return preamble({.chip = chip});
}

TEST(ToolOutput, IdentityFromChipId) {
    struct Case {
        const char* name;
        std::string output;
        std::string qualified_mac;
        bool qualified;
    };
    const Case cases[] = {
        {"released tool, no reset", preamble() + chip_id_body() + kStaying, kMac, true},
        {"final reset's run", preamble() + chip_id_body() + kHardReset, kMac, true},
        {"slow connect",
         preamble({.connecting = "Connecting........."}) + chip_id_body() + kStaying, kMac, true},
        {"colour sequences (TERM set)",
         preamble({.colour = true}) + chip_id_body(kMac, true) + kStaying, kMac, true},
        {"MAC printed in upper case", preamble() + chip_id_body("30:ED:A0:12:34:56"), kMac, true},
        {"another board", preamble() + chip_id_body() + kStaying, "30:ed:a0:12:34:57", false},
        {"another revision", revision("ESP32-P4 (revision v1.0)") + chip_id_body() + kStaying, kMac,
         false},
        {"revision v3.1", revision("ESP32-P4 (revision v3.1)") + chip_id_body(), kMac, false},
        {"no MAC in the profile", preamble() + chip_id_body(), "", false},
        {"profile MAC in upper case", preamble() + chip_id_body(), "30:ED:A0:12:34:56", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(board_qualified(c.output, c.qualified_mac), c.qualified) << c.name;
}

TEST(ToolOutput, ProtectionFromSecurityInfo) {
    struct Case {
        const char* name;
        std::string output;
        bool off;
    };
    const Case cases[] = {
        {"both disabled", preamble() + security_off() + kStaying, true},
        {"both disabled, final reset", preamble() + security_off() + kHardReset, true},
        {"Secure Download Mode, both disabled", secure_download_security(), true},
        {"both enabled", preamble() + kSecurityOn + kStaying, false},
        {"secure boot only, key revoked", preamble() + kSecureBootOnly + kStaying, false},
        // Lines in the tool's form that no capture holds.
        {"encryption only",
         preamble() + "Secure Boot: Disabled\nFlash Encryption: Enabled\n" + kStaying, false},
        {"lower-case words", preamble() + "Secure Boot: disabled\nFlash Encryption: disabled\n",
         false},
    };
    for (const auto& c : cases) EXPECT_EQ(protection_off(c.output), c.off) << c.name;
}

TEST(ToolOutput, FlashSizeFromFlashId) {
    struct Case {
        const char* name;
        std::string output;
        bool qualified;
    };
    const Case cases[] = {
        {"16MB (ID 0x1840EF)", preamble() + flash_id_body("4018", "16MB") + kStaying, true},
        {"8MB (ID 0x1740EF)", preamble() + flash_id_body("4017", "8MB") + kStaying, false},
        {"32MB (ID 0x1940EF)", preamble() + flash_id_body("4019", "32MB") + kStaying, false},
        {"128MB (ID 0x2140EF)", preamble() + flash_id_body("4021", "128MB") + kStaying, false},
        {"unknown size (ID 0x1100EF)", preamble() + flash_id_body("0011", "Unknown") + kStaying,
         false},
        {"no flash chip (ID 0xFFFFFF)",
         preamble() + kNoFlashWarning + flash_id_body("ffff", "Unknown", "ff") + kStaying, false},
    };
    for (const auto& c : cases) EXPECT_EQ(flash_size_qualified(c.output), c.qualified) << c.name;
}

// With the sequences removed, the colour run reads exactly as the plain one: nothing the tool
// prints for a terminal is left in what the backend keeps.
TEST(ToolOutput, ColourRunWithoutItsSequencesIsThePlainRun) {
    EXPECT_EQ(
        strip_terminal_escapes(preamble({.colour = true}) + chip_id_body(kMac, true) + kStaying),
        preamble() + chip_id_body() + kStaying);
    // A progress bar redrawn in place (logger.py:244-248), then the stage erased before "Read"
    // (cmds.py:2146-2170).
    EXPECT_EQ(strip_terminal_escapes(
                  "Configuring flash size...\n"
                  "\r\x1b[KReading from 0x00001000 [>                             ]   6.2% "
                  "4096/65536 bytes... "
                  "\r\x1b[KReading from 0x00010000 [==============================] 100.0% "
                  "65536/65536 bytes... \n"
                  "\x1b[1A\x1b[2KRead 65536 bytes from 0x00000000 in 2.9 seconds (178.0 kbit/s) "
                  "to 'protected.bin'.\n"),
              "Configuring flash size...\n"
              "\rReading from 0x00001000 [>                             ]   6.2% 4096/65536 "
              "bytes... "
              "\rReading from 0x00010000 [==============================] 100.0% 65536/65536 "
              "bytes... \n"
              "Read 65536 bytes from 0x00000000 in 2.9 seconds (178.0 kbit/s) to "
              "'protected.bin'.\n");
}

// The tool's failures that say the flash does not hold what was written, against every other
// way a command ends (the standard error as the tool prints it, cmds.py and loader.py).
TEST(ToolOutput, DataMismatchIsToldFromTheLineTheHostAndTheBoard) {
    struct Case {
        const char* name;
        std::string output;
        bool mismatch;
    };
    const Case cases[] = {
        {"write-flash: the write's own check",
         "\nA fatal error occurred: MD5 of file does not match data in flash!\n", true},
        {"write-flash: nothing landed",
         "\nA fatal error occurred: Write failed, the written flash region is empty.\n", true},
        {"verify-flash", "\nA fatal error occurred: Verification failed.\n", true},
        {"cable pulled", kDisconnected, false},
        {"board gone silent",
         "\nA fatal error occurred: Failed to connect to ESP32-P4: No serial data received.\n",
         false},
        {"no more data", "\nA fatal error occurred: No more data to read from the serial port.",
         false},
        {"port missing", port_missing(), false},
        {"port held", port_busy(), false},
        {"disk full", "Cannot write /tmp/x/protected.bin: No space left on device", false},
    };
    for (const auto& c : cases) EXPECT_EQ(data_mismatch(c.output), c.mismatch) << c.name;
}

// The write's percentage as the tool prints it on a pipe (one flushed line a redraw), fed in
// pieces cut anywhere: only whole numbers count, and the last one printed wins.
TEST(ToolOutput, ProgressReaderFollowsTheToolsPercentageAcrossCutPieces) {
    const std::string printed =
        "Compressed 204848 bytes to 120012...\n"
        "\rWriting at 0x00010000 [                              ]   0.0% 0/120012 bytes... \n"
        "\rWriting at 0x00014000 [=======>                      ]  27.3% 32768/120012 bytes... \n"
        "\rWriting at 0x00018000 [==============>               ]  54.6% 65536/120012 bytes... \n";
    for (size_t cut = 1; cut < 40; ++cut) {
        ProgressReader reader;
        std::optional<int> last;
        for (size_t at = 0; at < printed.size(); at += cut)
            if (auto p = reader.feed(std::string_view(printed).substr(at, cut))) last = p;
        EXPECT_EQ(last, 54) << "pieces of " << cut;
    }
    ProgressReader reader;
    EXPECT_EQ(reader.feed("Writing at 0x00010000 [==>  ]  1"), std::nullopt);  // not yet whole
    EXPECT_EQ(reader.feed("2.5% 16384/120012 bytes... \n"), 12);
    EXPECT_EQ(ProgressReader().feed("Verifying 0x32000 (204848) bytes\n"), std::nullopt);
    EXPECT_EQ(ProgressReader().feed(" 100.0% 120012/120012 bytes... \n"), 100);
}

}  // namespace
}  // namespace brisolt
