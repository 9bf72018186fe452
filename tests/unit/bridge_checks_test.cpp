// The bridge's own checks on the shipped files and on the protected region, and the port list.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>

#include "backend/bridge/bridge.h"
#include "backend/core/errors.h"
#include "backend/core/paths.h"
#include "backend/core/settings.h"
#include "tests/support/bridge_lab.h"

namespace brisolt {
namespace {

using namespace brisolt::test;

// Expected when the firmware or the partition table does not match its digest in the profile.
const std::string kAltered = "Le firmware du bridge est incomplet ou altéré.";
// Expected when the digests hold but the profile's application offset is not 65536, its limit is
// not 2097152, or the firmware is larger than that limit.
const std::string kPartition = "Partition application incompatible.";
// Expected from validate_bridge_layout when the region has the wrong length or does not hold the
// shipped table in its place.
const std::string kLayout =
    "Partitionnement non reconnu : installation initiale de cette carte non prise en charge. "
    "Aucune écriture effectuée.";

// A backend folder holding only the lab's bridge files, and the simulated board when asked.
struct ShippedFiles {
    // The members are initialized before this body, so root and board can be used in it. An empty
    // board path is passed when no simulated board is wanted. The files are written after the
    // backend is constructed, so they must be in place by the time a check is called, not earlier.
    explicit ShippedFiles(const BridgeFilesOptions& options = {}, bool with_board = false) {
        make_bridge_files(dir(), with_board ? board.path() / "board" : fs::path(), options);
    }
    fs::path dir() const { return root.path() / "assets" / "bridge"; }
    Json profile() const { return parse_json(read_file(dir() / "profile.json")); }
    void set_profile(const Json& p) const { write_file(dir() / "profile.json", p.dump()); }
    // Toggling the lowest bit gives a different byte whatever the old one was and keeps the file's
    // length, so a size check could not notice it. The offset is not checked and must lie inside
    // the file.
    void flip(const char* file, size_t offset) const {
        std::string bytes = read_file(dir() / file);
        bytes[offset] = static_cast<char>(bytes[offset] ^ 1);
        write_file(dir() / file, bytes);
    }
    // The board's protected region as the simulated board holds it.
    std::string protected_region() const {
        // 0x10000 is 65536, the application offset the profile must have, so this is the flash
        // content before the application. It needs with_board, which is what supplies flash.bin.
        return read_file(board.path() / "board" / "flash.bin").substr(0, 0x10000);
    }

    // Declared ahead of backend, which is built from this path and destroyed before the
    // directories are.
    TempDir root{"brisolt-bridge-unit-"};
    TempDir board{"brisolt-bridge-board-"};
    Backend backend{root.path(), "token"};
};

// The message of the CheckError raised by `f`, or "" when it passes; any other failure fails
// the test.
std::string check_message(const std::function<void()>& f) {
    try {
        f();
    } catch (const DeviceCommandError& e) {
        // This handler precedes the one for CheckError, so that a failed device command is
        // reported and not returned as an ordinary refusal. Exceptions of other types pass through
        // to GoogleTest.
        ADD_FAILURE() << "unexpected DeviceCommandError: " << e.what();
    } catch (const CheckError& e) {
        return e.what();
    }
    return "";
}

TEST(BridgeProfile, TheLabFilesPassAndTheProfileIsReturned) {
    ShippedFiles files;
    Json profile = bridge_profile(files.backend);
    EXPECT_EQ(profile["qualified_mac"], kLabMac);
    EXPECT_EQ(profile["board"], "TQ Bridge USB");
    // 64 hexadecimal digits are the 32 bytes of a SHA-256 digest.
    EXPECT_EQ(profile["sha256"].get<std::string>().size(), 64u);
}

TEST(BridgeProfile, EachRuleRefusesWithItsMessageInOrder) {
    struct Case {
        const char* name;
        std::function<void(const ShippedFiles&)> change;
        std::string message;
    };
    auto set = [](const char* key, Json value) {
        // Captures key and value by copy, since the parameters of `set` are gone by the time the
        // case runs. Only the profile changes; the firmware and the table stay as they were.
        return [key, value](const ShippedFiles& f) {
            Json p = f.profile();
            p[key] = value;
            f.set_profile(p);
        };
    };
    auto upper = [](const char* key) {
        return [key](const ShippedFiles& f) {
            Json p = f.profile();
            std::string v = p[key];
            // The digest keeps its value and changes only its letters. The expected refusal shows
            // that digests are compared as exact text.
            for (char& c : v) c = static_cast<char>(std::toupper(c));
            p[key] = v;
            f.set_profile(p);
        };
    };
    // The offset is tried one byte too high, at 65537, and doubled, at 0x20000; the limit is
    // doubled to 4194304 and halved to 1048576. 65536.0 passes, so the numbers are compared by
    // value and not by how they are written.
    const std::vector<Case> cases = {
        {"as shipped", [](const ShippedFiles&) {}, ""},
        {"firmware byte changed", [](const ShippedFiles& f) { f.flip("firmware.bin", 5000); },
         kAltered},
        {"firmware cut short",
         [](const ShippedFiles& f) {
             fs::resize_file(f.dir() / "firmware.bin", fs::file_size(f.dir() / "firmware.bin") - 1);
         },
         kAltered},
        {"partition table byte changed",
         [](const ShippedFiles& f) { f.flip("partitions.bin", 40); }, kAltered},
        {"firmware digest in upper case", upper("sha256"), kAltered},
        {"partition digest in upper case", upper("partition_sha256"), kAltered},
        {"offsets written as fractions",
         [&](const ShippedFiles& f) {
             set("app_offset", 65536.0)(f);
             set("app_limit", 2097152.0)(f);
         },
         ""},
        {"another application offset", set("app_offset", 65537), kPartition},
        {"application offset 0x20000", set("app_offset", 0x20000), kPartition},
        {"a larger application partition", set("app_limit", 4194304), kPartition},
        {"a smaller application partition", set("app_limit", 1048576), kPartition},
        // The digests are proved before the layout numbers.
        {"digest and offset both wrong",
         [&](const ShippedFiles& f) {
             set("app_offset", 0)(f);
             f.flip("firmware.bin", 0);
         },
         kAltered},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New files for each case, so that one change cannot carry over into the next.
        ShippedFiles files;
        c.change(files);
        EXPECT_EQ(check_message([&] { bridge_profile(files.backend); }), c.message);
    }
}

TEST(BridgeProfile, AFirmwareFillsTheApplicationPartitionButNoMore) {
    // 2097152 bytes equal the limit and pass; one byte more is refused. The expected message is
    // kPartition and not kAltered, so the size is the reason and not the digest.
    ShippedFiles exact({.firmware_size = 2097152});
    EXPECT_EQ(check_message([&] { bridge_profile(exact.backend); }), "");
    ShippedFiles over({.firmware_size = 2097153});
    EXPECT_EQ(check_message([&] { bridge_profile(over.backend); }), kPartition);
}

TEST(BridgeProfile, MissingOrMalformedFilesFailNamingTheCause) {
    struct Case {
        const char* name;
        std::function<void(const ShippedFiles&)> change;
        // Part of the expected message, enough to identify the file or the key at fault.
        std::string cause;
    };
    // Reads the profile, applies one change and writes it back, so the other keys stay valid and
    // the changed one is the sole cause.
    auto edit = [](std::function<void(Json&)> f) {
        return [f](const ShippedFiles& files) {
            Json p = files.profile();
            f(p);
            files.set_profile(p);
        };
    };
    const std::vector<Case> cases = {
        {"no profile", [](const ShippedFiles& f) { fs::remove(f.dir() / "profile.json"); },
         "profile.json"},
        {"no firmware", [](const ShippedFiles& f) { fs::remove(f.dir() / "firmware.bin"); },
         "firmware.bin"},
        {"no partition table",
         [](const ShippedFiles& f) { fs::remove(f.dir() / "partitions.bin"); }, "partitions.bin"},
        {"not JSON", [](const ShippedFiles& f) { write_file(f.dir() / "profile.json", "{"); },
         "Invalid JSON"},
        {"not an object", [](const ShippedFiles& f) { write_file(f.dir() / "profile.json", "[]"); },
         "not a JSON object"},
        {"no version", edit([](Json& p) { p.erase("version"); }), "\"version\" is missing"},
        {"no qualified MAC", edit([](Json& p) { p.erase("qualified_mac"); }),
         "\"qualified_mac\" is missing"},
        {"offset as text", edit([](Json& p) { p["app_offset"] = "65536"; }),
         "\"app_offset\" is not a number"},
        {"digest as a number", edit([](Json& p) { p["sha256"] = 1; }),
         "\"sha256\" is not a string"},
        // An empty identity would be found in every board's output.
        {"empty qualified MAC", edit([](Json& p) { p["qualified_mac"] = ""; }),
         "\"qualified_mac\" is empty"},
        // The tool prints the MAC in lower case: this profile would refuse the qualified board.
        {"qualified MAC in upper case", edit([](Json& p) { p["qualified_mac"] = "30:ED:A0:1F:6C:84"; }),
         "\"qualified_mac\" has upper-case letters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShippedFiles files;
        c.change(files);
        try {
            bridge_profile(files.backend);
            ADD_FAILURE() << "passed";
        } catch (const CheckError& e) {
            // Broken shipped files must raise something other than a CheckError. This handler goes
            // first because the one for std::exception would accept a CheckError too.
            ADD_FAILURE() << "a CheckError: " << e.what();
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.cause), std::string::npos) << e.what();
        }
    }
}

TEST(BridgeLayout, OnlyAWhole64KiBRegionHoldingTheShippedTableAt0x8000Passes) {
    ShippedFiles files({}, true);
    const std::string region = files.protected_region();
    const std::string table = read_file(files.dir() / "partitions.bin");
    // Confirms the starting point: the board's region holds the shipped table at 0x8000. Otherwise
    // the refusals below could come from the lab's own files.
    ASSERT_EQ(region.substr(0x8000, table.size()), table);

    auto with = [&](size_t offset, char byte) {
        std::string r = region;
        // Overwrites a byte of a copy and inserts nothing, so the region keeps its length and the
        // length rule cannot be what refuses it.
        r[offset] = byte;
        return r;
    };
    struct Case {
        const char* name;
        std::string region;
        std::string message;
    };
    // 65535 and 65537 enclose the one accepted length. The table is changed at its byte 0x20 and
    // again at its last byte, so a comparison that stopped early would be noticed.
    const std::vector<Case> cases = {
        {"as read from the board", region, ""},
        {"65535 bytes", region.substr(0, 65535), kLayout},
        {"65537 bytes", region + '\xff', kLayout},
        {"empty", "", kLayout},
        {"another partition table", with(0x8000 + 0x20, '\x07'), kLayout},
        {"the table's last byte changed", with(0x8000 + table.size() - 1, '\x00'), kLayout},
        // Only the table is compared; the rest is proved unchanged around the write.
        {"a changed setting outside the table", with(0x9000, '\x42'), ""},
        {"a changed bootloader", with(0x2000, '\x42'), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check_message([&] { validate_bridge_layout(files.backend, c.region); }),
                  c.message);
    }
}

TEST(BridgeLayout, ATableRunningPastTheRegionNeverPasses) {
    ShippedFiles files({}, true);
    std::string region = files.protected_region();
    // A table that exactly fills the rest of the region passes; one byte more never does, even
    // when every byte that fits matches.
    write_file(files.dir() / "partitions.bin", region.substr(0x8000));
    // After 0x8000 the region has 65536 - 32768 = 32768 bytes left, and this table uses them all.
    // The profile still carries the digest of the former table, so this check has to work from the
    // table's bytes.
    EXPECT_EQ(check_message([&] { validate_bridge_layout(files.backend, region); }), "");
    write_file(files.dir() / "partitions.bin", region.substr(0x8000) + '\xff');
    // The table now has 32769 bytes and would end one byte past the region. A comparison cut off
    // at the region's end would find no difference, so the length has to count as well.
    EXPECT_EQ(check_message([&] { validate_bridge_layout(files.backend, region); }), kLayout);
}

// What the flashing-tool wrapper checks a port against, taken afresh on every call.
std::vector<std::string> present_ports() {
    // The patterns are read again on each call too, so a changed environment variable takes effect
    // at once.
    return matching_paths(settings::port_patterns());
}

TEST(BridgePorts, ThePortsAreListedAfreshSortedByName) {
    if (!settings::TEST_SEAMS) GTEST_SKIP() << "the port patterns are fixed in this build";
    TempDir dev("brisolt-ports-");
    const std::string d = dev.path().string();
    const char* saved = std::getenv("BRISOLT_PORT_PATTERNS");
    // Copied because setenv may invalidate the pointer that getenv returned. From then on `saved`
    // only tells whether the variable was set.
    const std::string previous = saved ? saved : "";
    ::setenv("BRISOLT_PORT_PATTERNS", (d + "/ttyUSB*;" + d + "/ttyACM*").c_str(), 1);

    // ttyS0 matches neither pattern. xttyACM2 contains ttyACM but does not begin with it, so a
    // pattern must match the whole name.
    for (const char* name : {"ttyACM1", "ttyACM0", "ttyUSB0", "ttyS0", "xttyACM2"})
        write_file(dev.path() / name, "");
    fs::create_directories(dev.path() / "ttyACMfolder");  // a folder matches as a path too
    fs::create_directories(dev.path() / "sub");
    write_file(dev.path() / "sub" / "ttyACM3", "");  // a star never crosses a slash
    // ttyACM comes before ttyUSB although its pattern is the second one: the order is that of the
    // names over both patterns together.
    EXPECT_EQ(present_ports(), (std::vector<std::string>{d + "/ttyACM0", d + "/ttyACM1",
                                                         d + "/ttyACMfolder", d + "/ttyUSB0"}));

    fs::remove(dev.path() / "ttyACM0");
    fs::remove_all(dev.path() / "ttyACMfolder");
    EXPECT_EQ(present_ports(), (std::vector<std::string>{d + "/ttyACM1", d + "/ttyUSB0"}));

    ::setenv("BRISOLT_PORT_PATTERNS", (d + "/*/tty*").c_str(), 1);
    // The first star stands for one directory level, so the file in sub is found, while ttyACM1
    // and ttyUSB0 lie one level too high.
    EXPECT_EQ(present_ports(), (std::vector<std::string>{d + "/sub/ttyACM3"}));

    // A variable that was not set is removed again and not left empty, so that later tests in this
    // process find the environment as it was.
    if (saved)
        ::setenv("BRISOLT_PORT_PATTERNS", previous.c_str(), 1);
    else
        ::unsetenv("BRISOLT_PORT_PATTERNS");
}

}  // namespace
}  // namespace brisolt
