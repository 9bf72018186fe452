#pragma once
// What the released esptool 5 prints for the ESP32-P4, assembled from the tool's source line by
// line in the order it prints them. The comments give the file and line of each part (esptool
// v5.3.1, paths under esptool/); pySerial's parts are v3.5. The readers of the tool's output are
// proved on these texts; the lab runs the real tool, which prints them itself.
//
// Example values: port /dev/ttyACM0, chip revision v1.3, MAC 30:ed:a0:12:34:56, flash ID
// 0x1840EF; every other character is the tool's own.
#include <string>

namespace brisolt::test::esptool {

inline const std::string kPort = "/dev/ttyACM0";
inline const std::string kMac = "30:ed:a0:12:34:56";

struct Preamble {
    std::string port = kPort;
    std::string mac = kMac;
    // targets/esp32p4.py:155-161
    std::string chip = "ESP32-P4 (revision v1.3)";
    // loader.py:888 and :901; one more dot per failed sync (loader.py:793).
    std::string connecting = "Connecting...";
    // Standard output a terminal, or a pipe with TERM naming a colour terminal (logger.py:102-138):
    // a stage erases its lines when it ends (logger.py:205-215), so "Connected to" and "Stub
    // flasher running." start with two line-up/line-clear pairs.
    bool colour = false;
};

// What every command prints before its body, the port opened and the stub running:
// __init__.py:478 · :1339 · loader.py:888 + :901 · __init__.py:559 · :567 with esp32p4.py:155-161
// · :568 with esp32p4.py:164 · :569 with esp32p4.py:168 · :572 with loader.py:1286-1294 ·
// cmds.py:1593 via __init__.py:573 · __init__.py:574 · loader.py:1386 · :1396 · :1431 · :1547 ·
// :1553 · __init__.py:616. Labels are padded to 20 columns (cmds.py:1593).
inline std::string preamble(const Preamble& p = {}) {
    const std::string erase2 = p.colour ? "\x1b[1A\x1b[2K\x1b[1A\x1b[2K" : "";
    return "esptool v5.3.1\n"
           "Serial port " +
           p.port + ":\n" + p.connecting + "\n" + erase2 + "Connected to ESP32-P4 on " + p.port +
           ":\n"
           "Chip type:          " +
           p.chip +
           "\n"
           "Features:           Dual Core + LP Core, 400MHz\n"
           "Crystal frequency:  40MHz\n"
           "USB mode:           USB-Serial/JTAG\n"
           "MAC:                " +
           p.mac +
           "\n"
           "\n"
           "Uploading stub flasher...\n"
           "Running stub flasher...\n" +
           erase2 +
           "Stub flasher running.\n"
           "Changing baud rate to 230400...\n"
           "Changed.\n"
           "\n";
}

// The teardown: an empty line (__init__.py:634), then the reset line of the last --after given:
// no-reset cmds.py:2449; hard-reset over USB-Serial/JTAG loader.py:2086 via esp32p4.py:287-291.
inline const std::string kStaying = "\nStaying in bootloader.\n";
inline const std::string kHardReset = "\nHard resetting via RTS pin...\n";

// chip-id on an ESP32-P4, which has no chip ID (cmds.py:1612-1617, loader.py:1308-1309); the
// "Warning:" prefix is yellow in colour (logger.py:178).
inline std::string chip_id_body(const std::string& mac = kMac, bool colour = false) {
    return (colour ? "\x1b[0;33mWarning:\x1b[0m" : "Warning:") +
           std::string(" ESP32-P4 has no chip ID. Reading MAC address instead.\n") +
           "MAC:                " + mac + "\n";
}

// get-security-info, both disabled (cmds.py:2346-2398; key purposes esp32p4.py:115-129). In
// Secure Download Mode the flags hold bit 2: 0x00000004 (0b100).
inline std::string security_off(const std::string& flags = "0x00000000 (0b0)") {
    return "Security Information:\n"
           "=====================\n"
           "Flags: " +
           flags +
           "\n"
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
}
// Secure boot and flash encryption on: flags 0x1, crypt count 1 (cmds.py:2364-2413).
inline const std::string kSecurityOn =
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
// which the capture of this case leaves out, are in the form above with key 0 a boot digest.
inline const std::string kSecureBootOnly =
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
// "Unknown" for any other (ID 0x1100EF: device 0011; no flash, ID 0xFFFFFF: manufacturer ff).
inline std::string flash_id_body(const std::string& device = "4018",
                                 const std::string& size = "16MB",
                                 const std::string& manufacturer = "ef") {
    return "Flash Memory Information:\n"
           "=========================\n"
           "Manufacturer: " +
           manufacturer + "\nDevice: " + device + "\nDetected flash size: " + size + "\n";
}
// No answer from the flash chip: a warning first (cmds.py:1775-1782).
inline const std::string kNoFlashWarning =
    "Warning: Failed to communicate with the flash chip, read/write operations will fail. Try "
    "checking the chip connections or removing any other hardware connected to IOs.\n";

// Secure Download Mode: no chip details (__init__.py:564-565), then an empty line.
inline std::string secure_download_preamble(const std::string& port = kPort) {
    return "esptool v5.3.1\n"
           "Serial port " +
           port + ":\nConnecting...\nConnected to ESP32-P4 on " + port +
           ":\n"
           "Chip type:          ESP32-P4 in Secure Download Mode\n"
           "\n";
}
// get-security-info goes on there without the stub (cmds.py:2470-2474).
inline std::string secure_download_security(const std::string& port = kPort) {
    return secure_download_preamble(port) +
           "Warning: Stub flasher is not supported in Secure Download Mode, it has been "
           "disabled. Set --no-stub to suppress this warning.\n"
           "Changing baud rate to 230400...\n"
           "Changed.\n"
           "\n" +
           security_off("0x00000004 (0b100)") + kStaying;
}
// The other commands stop (__init__.py:579-587), on standard error as every fatal error
// (__init__.py:1365-1366: an empty line first).
inline std::string secure_download_refusal(const std::string& command) {
    return "\nA fatal error occurred: The '" + command +
           "' command is not available in Secure Download Mode.\n";
}

// The port missing or held by another process (exclusive open, loader.py:433-435): standard
// output ends after "Serial port"; the error names pySerial's cause (serialposix.py:325, :387)
// and, for a missing port, a hint (loader.py:444-473).
inline std::string port_opened(const std::string& port = kPort) {
    return "esptool v5.3.1\nSerial port " + port + ":\n";
}
inline std::string port_missing(const std::string& port = kPort) {
    return "\nA fatal error occurred: Could not open " + port +
           ", the port is busy or doesn't exist.\n([Errno 2] could not open port " + port +
           ": [Errno 2] No such file or directory: '" + port +
           "')\n\nHint: Check if the port is correct and ESP connected\n\n";
}
inline std::string port_busy(const std::string& port = kPort) {
    return "\nA fatal error occurred: Could not open " + port +
           ", the port is busy or doesn't exist.\n([Errno 11] Could not exclusively lock port " +
           port + ": [Errno 11] Resource temporarily unavailable)\n\n";
}

// A serial failure in a command's body (__init__.py:1367-1375, loader.py:123-125; pySerial
// serialposix.py:595-597): exit status 1.
inline const std::string kDisconnected =
    "\nA serial exception error occurred: device reports readiness to read but returned no "
    "data (device disconnected or multiple access on port?)\n"
    "Note: This error originates from pySerial. It is likely not a problem with esptool, but "
    "with the hardware connection or drivers.\n"
    "For troubleshooting steps visit: "
    "https://docs.espressif.com/projects/esptool/en/latest/troubleshooting.html\n";

// An underscore reset mode, accepted with a warning printed while the options are read, before
// anything else (cli_util.py:32-46).
inline std::string deprecated_choice(const std::string& value, const std::string& option,
                                     const std::string& hyphens) {
    return "Warning: Deprecated: Choice '" + value + "' for option '" + option +
           "' is deprecated. Use '" + hyphens + "' instead.\n";
}

}  // namespace brisolt::test::esptool
