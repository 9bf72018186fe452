// The readers of the flashing tool's output, on what the released esptool 5 prints. Every text
// below is assembled from the tool's source, line by line, in the order it prints them; the
// comments give the file and line of each part (esptool v5.3.1 unless another tag is named;
// paths are under esptool/). Example values: port /dev/ttyACM0, chip revision v1.3, MAC
// 30:ed:a0:12:34:56, flash ID 0x1840EF.
#include "backend/bridge/tool_output.h"

#include <gtest/gtest.h>

#include <string>

#include "backend/core/text.h"

namespace brisolt {
namespace {

const std::string kMac = "30:ed:a0:12:34:56";

// The preamble every command prints, ANSI sequences off (stdout not a terminal, TERM unset).
// __init__.py:478 · :1339 · loader.py:888 (no newline) + :901 · __init__.py:559 · :567 with
// targets/esp32p4.py:155-161 · :568 with esp32p4.py:164 · :569 with esp32p4.py:168 · :572 with
// loader.py:1286-1294 · cmds.py:1593 via __init__.py:573 · __init__.py:574 · loader.py:1386 ·
// :1396 · :1431 · :1547 · :1553 · __init__.py:616. Labels padded to 20 columns (cmds.py:1593).
std::string preamble(const std::string& chip = "ESP32-P4 (revision v1.3)",
                     const std::string& connecting = "Connecting...") {
    return "esptool v5.3.1\n"
           "Serial port /dev/ttyACM0:\n" +
           connecting +
           "\n"
           "Connected to ESP32-P4 on /dev/ttyACM0:\n"
           "Chip type:          " +
           chip +
           "\n"
           "Features:           Dual Core + LP Core, 400MHz\n"
           "Crystal frequency:  40MHz\n"
           "USB mode:           USB-Serial/JTAG\n"
           "MAC:                30:ed:a0:12:34:56\n"
           "\n"
           "Uploading stub flasher...\n"
           "Running stub flasher...\n"
           "Stub flasher running.\n"
           "Changing baud rate to 230400...\n"
           "Changed.\n"
           "\n";
}

// The teardown: an empty line (__init__.py:634), then the reset line of the last --after given:
// no-reset cmds.py:2449; hard-reset over USB-Serial/JTAG loader.py:2086 via esp32p4.py:287-291.
const std::string kStaying = "\nStaying in bootloader.\n";
const std::string kHardReset = "\nHard resetting via RTS pin...\n";

// chip-id on an ESP32-P4, which has no chip ID (cmds.py:1612-1617, loader.py:1308-1309).
std::string chip_id_body(const std::string& mac = kMac) {
    return "Warning: ESP32-P4 has no chip ID. Reading MAC address instead.\n"
           "MAC:                " +
           mac + "\n";
}

// get-security-info (cmds.py:2346-2398); key purposes esp32p4.py:115-129.
const std::string kSecurityOff =
    "Security Information:\n"
    "=====================\n"
    "Flags: 0x00000000 (0b0)\n"
    "Key Purposes: (0, 0, 0, 0, 0, 0, 0)\n"
    "  BLOCK_KEY0 - USER/EMPTY\n"
    "  BLOCK_KEY1 - USER/EMPTY\n"
    "  BLOCK_KEY2 - USER/EMPTY\n"
    "  BLOCK_KEY3 - USER/EMPTY\n"
    "  BLOCK_KEY4 - USER/EMPTY\n"
    "  BLOCK_KEY5 - USER/EMPTY\n"
    "Chip ID: 18\n"
    "API Version: 3\n"
    "Secure Boot: Disabled\n"
    "Flash Encryption: Disabled\n"
    "SPI Boot Crypt Count (SPI_BOOT_CRYPT_CNT): 0x0\n";
// Secure boot and flash encryption on: flags 0x1, crypt count 1 (cmds.py:2364-2413).
const std::string kSecurityOn =
    "Security Information:\n"
    "=====================\n"
    "Flags: 0x00000001 (0b1)\n"
    "Key Purposes: (9, 4, 0, 0, 0, 0, 0)\n"
    "  BLOCK_KEY0 - SECURE_BOOT_DIGEST0\n"
    "  BLOCK_KEY1 - XTS_AES_128_KEY\n"
    "  BLOCK_KEY2 - USER/EMPTY\n"
    "  BLOCK_KEY3 - USER/EMPTY\n"
    "  BLOCK_KEY4 - USER/EMPTY\n"
    "  BLOCK_KEY5 - USER/EMPTY\n"
    "Chip ID: 18\n"
    "API Version: 3\n"
    "Secure Boot: Enabled\n"
    "Flash Encryption: Enabled\n"
    "SPI Boot Crypt Count (SPI_BOOT_CRYPT_CNT): 0x1\n";
// Secure boot on with a key revoked, encryption off (crypt count 3), JTAG soft-disabled, Icache
// disabled: flags 0x449 (cmds.py:2364-2413); the revocation lines carry a TAB. The key lines,
// which that capture leaves out, are written in the form above with key 0 a boot digest.
const std::string kSecureBootOnly =
    "Security Information:\n"
    "=====================\n"
    "Flags: 0x00000449 (0b10001001001)\n"
    "Key Purposes: (9, 0, 0, 0, 0, 0, 0)\n"
    "  BLOCK_KEY0 - SECURE_BOOT_DIGEST0\n"
    "  BLOCK_KEY1 - USER/EMPTY\n"
    "  BLOCK_KEY2 - USER/EMPTY\n"
    "  BLOCK_KEY3 - USER/EMPTY\n"
    "  BLOCK_KEY4 - USER/EMPTY\n"
    "  BLOCK_KEY5 - USER/EMPTY\n"
    "Chip ID: 18\n"
    "API Version: 3\n"
    "Secure Boot: Enabled\n"
    "Secure Boot Key Revocation Status:\n"
    "\n"
    "\tSecure Boot Key0 is Revoked\n"
    "\n"
    "Flash Encryption: Disabled\n"
    "SPI Boot Crypt Count (SPI_BOOT_CRYPT_CNT): 0x3\n"
    "Icache in UART download mode: Disabled\n"
    "JTAG: Software Access Disabled\n";

// flash-id (cmds.py:2071-2074, :2058-2060); the size from the ID's third byte (cmds.py:77-101),
// "Unknown" for any other (1.4.11 of the captures: ID 0x1100EF, and 0xFFFFFF with no flash).
std::string flash_id_body(const std::string& device, const std::string& size,
                          const std::string& manufacturer = "ef") {
    return "Flash Memory Information:\n"
           "=========================\n"
           "Manufacturer: " +
           manufacturer + "\nDevice: " + device + "\nDetected flash size: " + size + "\n";
}
// No answer from the flash chip: a warning first (cmds.py:1775-1782).
const std::string kNoFlashWarning =
    "Warning: Failed to communicate with the flash chip, read/write operations will fail. Try "
    "checking the chip connections or removing any other hardware connected to IOs.\n";

// Secure Download Mode: no chip details (__init__.py:564-565); get-security-info goes on without
// the stub (cmds.py:2470-2474) and reports flag bit 2.
const std::string kSecureDownloadSecurity =
    "esptool v5.3.1\n"
    "Serial port /dev/ttyACM0:\n"
    "Connecting...\n"
    "Connected to ESP32-P4 on /dev/ttyACM0:\n"
    "Chip type:          ESP32-P4 in Secure Download Mode\n"
    "\n"
    "Warning: Stub flasher is not supported in Secure Download Mode, it has been disabled. Set "
    "--no-stub to suppress this warning.\n"
    "Changing baud rate to 230400...\n"
    "Changed.\n"
    "\n"
    "Security Information:\n"
    "=====================\n"
    "Flags: 0x00000004 (0b100)\n"
    "Key Purposes: (0, 0, 0, 0, 0, 0, 0)\n"
    "  BLOCK_KEY0 - USER/EMPTY\n"
    "  BLOCK_KEY1 - USER/EMPTY\n"
    "  BLOCK_KEY2 - USER/EMPTY\n"
    "  BLOCK_KEY3 - USER/EMPTY\n"
    "  BLOCK_KEY4 - USER/EMPTY\n"
    "  BLOCK_KEY5 - USER/EMPTY\n"
    "Chip ID: 18\n"
    "API Version: 3\n"
    "Secure Boot: Disabled\n"
    "Flash Encryption: Disabled\n"
    "SPI Boot Crypt Count (SPI_BOOT_CRYPT_CNT): 0x0\n"
    "\n"
    "Staying in bootloader.\n";

// The same chip-id run with TERM=xterm-256color and stdout a pipe (logger.py:102-138): stages
// erase their lines when they end (logger.py:205-215: "Connected to" and "Stub flasher running."
// start with two line-up/line-clear pairs), and the "Warning:" prefix is yellow (logger.py:178).
const std::string kColourChipId =
    "esptool v5.3.1\n"
    "Serial port /dev/ttyACM0:\n"
    "Connecting...\n"
    "\x1b[1A\x1b[2K\x1b[1A\x1b[2KConnected to ESP32-P4 on /dev/ttyACM0:\n"
    "Chip type:          ESP32-P4 (revision v1.3)\n"
    "Features:           Dual Core + LP Core, 400MHz\n"
    "Crystal frequency:  40MHz\n"
    "USB mode:           USB-Serial/JTAG\n"
    "MAC:                30:ed:a0:12:34:56\n"
    "\n"
    "Uploading stub flasher...\n"
    "Running stub flasher...\n"
    "\x1b[1A\x1b[2K\x1b[1A\x1b[2KStub flasher running.\n"
    "Changing baud rate to 230400...\n"
    "Changed.\n"
    "\n"
    "\x1b[0;33mWarning:\x1b[0m ESP32-P4 has no chip ID. Reading MAC address instead.\n"
    "MAC:                30:ed:a0:12:34:56\n"
    "\n"
    "Staying in bootloader.\n";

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
        // loader.py:793: one more dot per failed sync.
        {"slow connect",
         preamble("ESP32-P4 (revision v1.3)", "Connecting.........") + chip_id_body() + kStaying,
         kMac, true},
        {"colour sequences (TERM set)", kColourChipId, kMac, true},
        {"MAC printed in upper case", preamble() + chip_id_body("30:ED:A0:12:34:56"), kMac, true},
        {"another board", preamble() + chip_id_body() + kStaying, "30:ed:a0:12:34:57", false},
        {"another revision", preamble("ESP32-P4 (revision v1.0)") + chip_id_body() + kStaying, kMac,
         false},
        {"revision v3.1", preamble("ESP32-P4 (revision v3.1)") + chip_id_body(), kMac, false},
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
        {"both disabled", preamble() + kSecurityOff + kStaying, true},
        {"both disabled, final reset", preamble() + kSecurityOff + kHardReset, true},
        {"Secure Download Mode, both disabled", kSecureDownloadSecurity, true},
        {"both enabled", preamble() + kSecurityOn + kStaying, false},
        {"secure boot only, key revoked", preamble() + kSecureBootOnly + kStaying, false},
        // Lines in the tool's form that no capture above holds.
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
    EXPECT_EQ(strip_terminal_escapes(kColourChipId), preamble() + chip_id_body() + kStaying);
    // A progress bar redrawn in place (logger.py:244-248), then the stage erased before "Read".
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

}  // namespace
}  // namespace brisolt
