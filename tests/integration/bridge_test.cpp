// The bridge operations end to end: the backend as a real process driven through its HTTP API,
// re-entering itself in --flash-tool mode to run the lab's board simulator against a simulated
// board. The simulator's log shows every command that reached the board.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "backend/core/settings.h"
#include "tests/support/bridge_lab.h"
#include "tests/support/esptool_texts.h"

namespace brisolt {
namespace {

using namespace brisolt::test;
using Commands = std::vector<std::string>;

const std::string kAbsent = "Bridge USB absent. Rebranchez-le puis recherchez les appareils.";
const std::string kAltered = "Le firmware du bridge est incomplet ou altéré.";
const std::string kNotQualified =
    "Carte non qualifiée pour ce firmware. Aucun flash effectué. TQ Deck 4 et 7 utilisent des "
    "firmwares distincts.";
const std::string kProtection = "Protection de la carte incompatible. Aucun flash effectué.";
const std::string kFlashSize = "Mémoire flash différente du profil TQ Bridge USB.";
const std::string kLayout =
    "Partitionnement non reconnu : installation initiale de cette carte non prise en charge. "
    "Aucune écriture effectuée.";
const std::string kNotConfirmed = "Identité du bridge non confirmée.";
const std::string kProtectedChanged = "Vérification des zones protégées échouée.";
const std::string kReady =
    "TQ Bridge USB identifié. Le remplacement du programme nécessite votre confirmation.";
const std::string kDone = "TQ Bridge USB installé et vérifié. Réglages et zones usine conservés.";
const std::string kUsbFailed =
    "La commande USB a échoué. Vérifiez la connexion de l’appareil puis réessayez.";

const Commands kIdentity = {"chip-id", "get-security-info", "flash-id"};
const Commands kInspection = {"chip-id", "get-security-info", "flash-id", "read-flash", "reset"};
const Commands kInstallation = {"chip-id",     "get-security-info", "flash-id",   "read-flash",
                                "write-flash", "verify-flash",      "read-flash", "reset"};

// The lab's ports and board are reached only through the test seams.
class LabBuild : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!settings::TEST_SEAMS) GTEST_SKIP() << "the port patterns are fixed in this build";
    }
};
using BridgeInspection = LabBuild;
using BridgeInstallation = LabBuild;
using BridgeOperations = LabBuild;
using BridgeRefusals = LabBuild;
using BridgeHang = LabBuild;

Json fixed_prefix(const std::string& port) {
    return Json::array(
        {"--chip", "esp32p4", "--port", port, "--baud", "230400", "--after", "no-reset"});
}

Json with_prefix(const std::string& port, std::initializer_list<std::string> args) {
    Json argv = fixed_prefix(port);
    for (const auto& a : args) argv.push_back(a);
    return argv;
}

Commands since(const BridgeLab& lab, size_t from) {
    Commands all = lab.commands();
    return Commands(all.begin() + static_cast<long>(std::min(from, all.size())), all.end());
}

void await_commands(const BridgeLab& lab, size_t count) {
    ASSERT_TRUE(eventually([&] { return lab.log().size() >= count; }, 30s))
        << "the simulator ran " << lab.log().size() << " of " << count << " commands";
}

Json bridge_entry(const BridgeLab& lab, const std::string& port) {
    Json p = lab.profile();
    return Json{{"port", port},
                {"status", "qualified"},
                {"model", p["board"]},
                {"version", p["version"]},
                {"id", p["qualified_mac"]}};
}

TEST_F(BridgeInspection, ProvesTheBoardWritesNothingAndRecordsTheOneQualifiedBridge) {
    BridgeLab lab;
    lab.add_port("ttyUSB0");
    lab.add_port("ttyACM1");
    const std::string flash = lab.flash();
    BridgeBackend backend(lab);

    Json state = backend.inspect(lab.port());
    EXPECT_EQ(state["phase"], "bridge_ready");
    EXPECT_EQ(state["progress"], 0);
    EXPECT_EQ(state["message"], kReady);
    EXPECT_EQ(state["diagnostic"], "");
    // Exactly one entry, whatever other ports are present.
    EXPECT_EQ(to_json(state["bridges"]), to_json(Json::array({bridge_entry(lab, lab.port())})));

    EXPECT_EQ(lab.commands(), kInspection);
    auto log = lab.log();
    EXPECT_EQ(log[0]["argv"], with_prefix(lab.port(), {"chip-id"}));
    EXPECT_EQ(log[1]["argv"], with_prefix(lab.port(), {"get-security-info"}));
    EXPECT_EQ(log[2]["argv"], with_prefix(lab.port(), {"flash-id"}));
    // The final reset repeats --after: the tool applies the last one.
    EXPECT_EQ(log[4]["argv"], with_prefix(lab.port(), {"--after", "hard-reset", "chip-id"}));
    const fs::path read_into = log[3]["argv"][11].get<std::string>();
    EXPECT_EQ(log[3]["argv"],
              with_prefix(lab.port(), {"read-flash", "0", "0x10000", read_into.string()}));
    EXPECT_EQ(read_into.filename(), "protected.bin");
    EXPECT_EQ(read_into.parent_path().parent_path(), lab.tmp_dir());
    EXPECT_TRUE(read_into.parent_path().filename().string().starts_with("brisolt-p4-check-"));

    EXPECT_EQ(lab.leftovers(), Commands{});
    EXPECT_TRUE(lab.flash() == flash) << "the inspection changed the flash";
}

TEST_F(BridgeInstallation, WritesTheImageVerifiesItAndKeepsTheProtectedRegion) {
    BridgeLab lab;
    const std::string before = lab.flash();
    const fs::path firmware_file = fs::canonical(lab.bridge_dir() / "firmware.bin");
    const std::string firmware = read_file(firmware_file);
    BridgeBackend backend(lab);

    Json inspected = backend.inspect(lab.port());
    ASSERT_EQ(inspected["phase"], "bridge_ready");
    const size_t from = lab.log().size();
    Json state = backend.install(lab.port(), inspected["bridges"][0]["id"]);
    EXPECT_EQ(state["phase"], "bridge_done");
    EXPECT_EQ(state["progress"], 100);
    EXPECT_EQ(state["message"], kDone);
    EXPECT_EQ(state["diagnostic"], "");
    EXPECT_EQ(state["bridges"], inspected["bridges"]);  // the installation leaves them

    ASSERT_EQ(since(lab, from), kInstallation);
    auto log = lab.log();
    const Json* l = &log[from];
    EXPECT_EQ(l[4]["argv"], with_prefix(lab.port(), {"write-flash", "0x10000", firmware_file}));
    EXPECT_EQ(l[5]["argv"], with_prefix(lab.port(), {"verify-flash", "0x10000", firmware_file}));
    const fs::path first = l[3]["argv"][11].get<std::string>();
    const fs::path second = l[6]["argv"][11].get<std::string>();
    EXPECT_EQ(first.filename(), "protected-before.bin");
    EXPECT_EQ(second.filename(), "protected-after.bin");
    EXPECT_EQ(first.parent_path(), second.parent_path());
    EXPECT_EQ(first.parent_path().parent_path(), lab.tmp_dir());
    EXPECT_TRUE(first.parent_path().filename().string().starts_with("brisolt-p4-install-"));
    EXPECT_EQ(lab.leftovers(), Commands{});

    const std::string after = lab.flash();
    const size_t end = 0x10000 + (firmware.size() + 0xFFF) / 0x1000 * 0x1000;
    EXPECT_TRUE(after.substr(0x10000, firmware.size()) == firmware);
    EXPECT_TRUE(after.substr(0, 0x10000) == before.substr(0, 0x10000));
    EXPECT_TRUE(after.substr(end) == before.substr(end));
}

TEST_F(BridgeInstallation, NeedsNoPriorInspectionOnlyTheConfirmedIdentity) {
    BridgeLab lab;
    BridgeBackend backend(lab);
    Json state = backend.install(lab.port(), kLabMac);
    EXPECT_EQ(state["phase"], "bridge_done");
    EXPECT_EQ(state["bridges"], Json::array());
    EXPECT_EQ(lab.commands(), kInstallation);
}

// Each step, held in the simulator, shows the state the page sees at that moment.
TEST_F(BridgeOperations, ShowTheirPhasesInOrderAndStayBusyUntilTheResetHasEnded) {
    BridgeLab lab;
    BridgeBackend backend(lab);
    auto expect_state = [&](const char* phase, int progress, const std::string& message) {
        Json s = backend.state();
        EXPECT_EQ(s["busy"], true) << phase;
        EXPECT_EQ(s["phase"], phase);
        EXPECT_EQ(s["progress"], progress) << phase;
        EXPECT_EQ(s["message"], message) << phase;
    };

    lab.set_fault("hold", {"chip-id", "reset"});
    backend.post({{"action", "bridge_inspect"}, {"serial", lab.port()}});
    await_commands(lab, 1);
    expect_state("bridge_identifying", 0, "");
    lab.release("chip-id");
    await_commands(lab, 5);
    expect_state("bridge_ready", 0, kReady);
    lab.release("reset");
    EXPECT_EQ(backend.settle()["phase"], "bridge_ready");

    lab.set_fault("hold", {"chip-id", "write-flash", "verify-flash", "reset"});
    backend.post({{"action", "bridge_install"}, {"serial", lab.port()}, {"expected_id", kLabMac}});
    await_commands(lab, 6);
    expect_state("bridge_verifying", 5, kReady);  // the message stays until the end
    lab.release("chip-id");
    await_commands(lab, 10);
    expect_state("bridge_installing", 30, kReady);
    lab.release("write-flash");
    await_commands(lab, 11);
    expect_state("bridge_verifying", 80, kReady);
    lab.release("verify-flash");
    await_commands(lab, 13);
    expect_state("bridge_done", 100, kDone);
    lab.release("reset");
    Json done = backend.settle();
    EXPECT_EQ(done["phase"], "bridge_done");
    EXPECT_EQ(lab.commands().size(), 13u);
}

// Every refusal before the write: the message, the commands that reached the board (a final
// reset whenever the board was contacted, or the inspection read the profile), nothing written.
TEST_F(BridgeRefusals, EveryCheckBeforeTheWriteRefusesAndNothingIsWritten) {
    enum Action { kInspect, kInstall };
    struct Case {
        const char* name;
        Action action;
        std::function<void(BridgeLab&)> setup;
        std::string message;
        Commands commands;
        std::string port = "";  // empty: the board's port
        std::string expected_id = kLabMac;
        std::string diagnostic = "";
    };
    auto flip = [](const char* file) {
        return [file](BridgeLab& lab) {
            std::string bytes = read_file(lab.bridge_dir() / file);
            bytes[100] = static_cast<char>(bytes[100] ^ 1);
            write_file(lab.bridge_dir() / file, bytes);
        };
    };
    auto board = [](const char* key, Json value) {
        return [key, value](BridgeLab& lab) {
            Json b = lab.board();
            b[key] = value;
            lab.set_board(b);
        };
    };
    auto none = [](BridgeLab&) {};
    const std::string other_mac = "30:ed:a0:1f:6c:85";
    const std::vector<Case> cases = {
        {"firmware altered (inspection)", kInspect, flip("firmware.bin"), kAltered, {"reset"}},
        {"firmware altered (installation)", kInstall, flip("firmware.bin"), kAltered, {}},
        {"partition table altered (installation)", kInstall, flip("partitions.bin"), kAltered, {}},
        {"no confirmed identity", kInstall, none, kNotConfirmed, {}, "", ""},
        {"another identity confirmed", kInstall, none, kNotConfirmed, {}, "", other_mac},
        {"identity confirmed in upper case",
         kInstall,
         none,
         kNotConfirmed,
         {},
         "",
         "30:ED:A0:1F:6C:84"},
        {"another board", kInstall, board("mac", other_mac), kNotQualified, {"chip-id", "reset"}},
        {"another chip revision",
         kInspect,
         board("revision", "v1.2"),
         kNotQualified,
         {"chip-id", "reset"}},
        {"secure boot on",
         kInstall,
         board("secure_boot", true),
         kProtection,
         {"chip-id", "get-security-info", "reset"}},
        {"flash encryption on",
         kInspect,
         board("flash_encryption", true),
         kProtection,
         {"chip-id", "get-security-info", "reset"}},
        {"\"disabled\" in lower case",
         kInspect,
         [](BridgeLab& lab) { lab.set_fault("lowercase_security", true); },
         kProtection,
         {"chip-id", "get-security-info", "reset"}},
        {"8 MB of flash",
         kInstall,
         board("flash_mb", 8),
         kFlashSize,
         {"chip-id", "get-security-info", "flash-id", "reset"}},
        {"another partition table (inspection)",
         kInspect,
         [](BridgeLab& lab) { lab.poke_flash(0x8000 + 0x2C, "\x01"); },
         kLayout,
         {"chip-id", "get-security-info", "flash-id", "read-flash", "reset"}},
        {"another partition table (installation)",
         kInstall,
         [](BridgeLab& lab) { lab.poke_flash(0x8000 + 0x2C, "\x01"); },
         kLayout,
         {"chip-id", "get-security-info", "flash-id", "read-flash", "reset"}},
        {"a port that matches no pattern",
         kInspect,
         [](BridgeLab& lab) { lab.add_port("ttyS0"); },
         kAbsent,
         {},
         "ttyS0"},
        {"a port that is not there", kInstall, none, kAbsent, {}, "ttyACM7"},
        {"the port named another way", kInspect, none, kAbsent, {}, "/./ttyACM0"},
        {"the tool fails",
         kInspect,
         [](BridgeLab& lab) { lab.set_fault("fail_on", {"chip-id"}); },
         kUsbFailed,
         {"chip-id", "reset"},
         "",
         kLabMac,
         "A fatal error occurred: No more data to read from the serial port"},
        {"Secure Download Mode",
         kInspect,
         board("secure_download_mode", true),
         kUsbFailed,
         {"chip-id", "reset"},
         "",
         kLabMac,
         "A fatal error occurred: The 'chip-id' command is not available in Secure Download "
         "Mode."},
        {"the first read fails",
         kInstall,
         [](BridgeLab& lab) { lab.set_fault("fail_on", {"read-flash"}); },
         kUsbFailed,
         {"chip-id", "get-security-info", "flash-id", "read-flash", "reset"},
         "",
         kLabMac,
         "A fatal error occurred"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BridgeLab lab;
        c.setup(lab);
        const std::string flash = lab.flash();
        std::string port = c.port.empty()              ? lab.port()
                           : c.port.starts_with("/./") ? lab.ports_dir().string() + c.port
                                                       : (lab.ports_dir() / c.port).string();
        BridgeBackend backend(lab);
        Json state =
            c.action == kInspect ? backend.inspect(port) : backend.install(port, c.expected_id);
        EXPECT_EQ(state["phase"], "error");
        EXPECT_EQ(state["progress"], 0);
        EXPECT_EQ(state["message"], c.message);
        EXPECT_EQ(state["bridges"], Json::array());
        const std::string diagnostic = state["diagnostic"];
        if (c.diagnostic.empty())
            EXPECT_EQ(diagnostic, "");
        else
            EXPECT_NE(diagnostic.find(c.diagnostic), std::string::npos) << diagnostic;
        EXPECT_EQ(lab.commands(), c.commands);
        EXPECT_TRUE(lab.flash() == flash) << "the board was written";
        EXPECT_EQ(lab.leftovers(), Commands{});
    }
}

// esptool 5 writes colour sequences into a pipe whenever TERM names a colour terminal, as it
// does when the utility is started from one: the diagnostic keeps the text, not the sequences.
TEST_F(BridgeRefusals, TheDiagnosticOfAToolInColourHasNoTerminalEscapes) {
    BridgeLab lab;
    lab.set_fault("fail_on", {"flash-id"});
    BridgeBackend backend(lab, {{"TERM", "xterm-256color"}, {"NO_COLOR", ""}});
    Json state = backend.inspect(lab.port());
    EXPECT_EQ(state["message"], kUsbFailed);
    const std::string diagnostic = state["diagnostic"];
    EXPECT_NE(diagnostic.find("\nA fatal error occurred: No more data to read from the serial "
                              "port."),
              std::string::npos)
        << diagnostic;
    EXPECT_EQ(diagnostic.find('\x1b'), std::string::npos) << diagnostic;
}

TEST_F(BridgeRefusals, TheUpperCaseMacOfABoardsOutputStillPasses) {
    BridgeLab lab;
    Json b = lab.board();
    b["mac"] = "30:ED:A0:1F:6C:84";
    lab.set_board(b);
    BridgeBackend backend(lab);
    EXPECT_EQ(backend.inspect(lab.port())["phase"], "bridge_ready");
    EXPECT_EQ(backend.install(lab.port(), kLabMac)["phase"], "bridge_done");
}

// Between the inspection and the installation the board may be exchanged or unplugged: the
// installation proves everything again and refuses before anything is written.
TEST_F(BridgeRefusals, ABoardExchangedOrUnpluggedAfterTheInspectionIsNotWritten) {
    for (bool unplug : {false, true}) {
        SCOPED_TRACE(unplug ? "unplugged" : "exchanged");
        BridgeLab lab;
        BridgeBackend backend(lab);
        Json inspected = backend.inspect(lab.port());
        ASSERT_EQ(inspected["phase"], "bridge_ready");
        const std::string flash = lab.flash();
        if (unplug) {
            fs::remove(lab.port());
        } else {
            Json b = lab.board();
            b["mac"] = "30:ed:a0:1f:6c:99";
            lab.set_board(b);
        }
        Json state = backend.install(lab.port(), inspected["bridges"][0]["id"]);
        EXPECT_EQ(state["message"], unplug ? kAbsent : kNotQualified);
        EXPECT_EQ(state["bridges"], inspected["bridges"]);
        // Unplugged: no command starts at all, the final reset fails on the same check.
        const Commands after_inspection = unplug ? Commands{} : Commands{"chip-id", "reset"};
        EXPECT_EQ(since(lab, kInspection.size()), after_inspection);
        EXPECT_TRUE(lab.flash() == flash);
        EXPECT_EQ(lab.leftovers(), Commands{});
    }
}

// Failures at and after the write: no roll-back, the failure reported, the reset tried, the
// temporary folder removed, and the inspection's entry kept.
TEST_F(BridgeInstallation, FailuresDuringAndAfterTheWriteAreReported) {
    struct Case {
        const char* name;
        std::function<void(BridgeLab&)> setup;
        // Run while the write is held, when set.
        std::function<void(BridgeLab&)> while_writing;
        std::string message;
        Commands commands;
        std::string diagnostic;
    };
    auto fault = [](const char* name, Json value) {
        return [name, value](BridgeLab& lab) { lab.set_fault(name, value); };
    };
    const Commands through_verify = {"chip-id",     "get-security-info", "flash-id", "read-flash",
                                     "write-flash", "verify-flash",      "reset"};
    const std::vector<Case> cases = {
        {"the write fails",
         fault("write", "fail"),
         nullptr,
         kUsbFailed,
         {"chip-id", "get-security-info", "flash-id", "read-flash", "write-flash", "reset"},
         "Packet content transfer stopped"},
        {"the board vanishes during the write",
         fault("vanish_on", "write-flash"),
         nullptr,
         kUsbFailed,
         {"chip-id", "get-security-info", "flash-id", "read-flash", "write-flash"},
         "disconnected"},
        {"the verification fails", fault("fail_on", {"verify-flash"}), nullptr, kUsbFailed,
         through_verify, "A fatal error occurred"},
        {"the write also hits the protected region", fault("write", "corrupt-protected"), nullptr,
         kProtectedChanged, kInstallation, ""},
        {"the protected region changes during the write", fault("hold", {"write-flash"}),
         [](BridgeLab& lab) { lab.poke_flash(0xF010, "\x5a"); }, kProtectedChanged, kInstallation,
         ""},
        {"the protected region reads one byte shorter after the write",
         fault("hold", {"write-flash"}), [](BridgeLab& lab) { lab.set_fault("read_short", 1); },
         kProtectedChanged, kInstallation, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BridgeLab lab;
        BridgeBackend backend(lab);
        Json inspected = backend.inspect(lab.port());
        ASSERT_EQ(inspected["phase"], "bridge_ready");
        const size_t from = lab.log().size();
        c.setup(lab);
        backend.post(
            {{"action", "bridge_install"}, {"serial", lab.port()}, {"expected_id", kLabMac}});
        if (c.while_writing) {
            await_commands(lab, from + 5);
            c.while_writing(lab);
            lab.release("write-flash");
        }
        Json state = backend.settle();
        EXPECT_EQ(state["phase"], "error");
        EXPECT_EQ(state["progress"], 0);
        EXPECT_EQ(state["message"], c.message);
        const std::string diagnostic = state["diagnostic"];
        if (c.diagnostic.empty())
            EXPECT_EQ(diagnostic, "");
        else
            EXPECT_NE(diagnostic.find(c.diagnostic), std::string::npos) << diagnostic;
        EXPECT_EQ(state["bridges"], inspected["bridges"]);
        EXPECT_EQ(since(lab, from), c.commands);
        EXPECT_EQ(lab.leftovers(), Commands{});
    }
}

// The flashing tool checks the image against the chip before it writes: an image for another
// chip, or for chip revisions that leave out the board's v1.3, is refused at the write, and
// nothing is written.
TEST_F(BridgeInstallation, AnImageTheChipDoesNotTakeIsRefusedAtTheWrite) {
    struct Case {
        const char* name;
        BridgeFilesOptions files;
        std::string diagnostic;  // after the image's path
    };
    const Case cases[] = {
        {"revisions up to v0.99",
         {.image_revisions = "0:99"},
         "' requires chip revision in range [v0.0 - v0.99] (this chip is revision v1.3). Use the "
         "force argument to flash anyway."},
        {"revisions from v3.0",
         {.image_revisions = "300:65535"},
         "' requires chip revision in range [v3.0 - max rev not set] (this chip is revision "
         "v1.3). Use the force argument to flash anyway."},
        {"another chip (ESP32-C6)",
         {.image_chip_id = 13},
         "' is not an an ESP32-P4 image. Use the force argument to flash anyway."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BridgeLab lab(c.files);
        const std::string flash = lab.flash();
        BridgeBackend backend(lab);
        Json state = backend.install(lab.port(), kLabMac);
        EXPECT_EQ(state["phase"], "error");
        EXPECT_EQ(state["message"], kUsbFailed);
        const std::string firmware = fs::canonical(lab.bridge_dir() / "firmware.bin").string();
        EXPECT_NE(state["diagnostic"].get<std::string>().find("A fatal error occurred: '" +
                                                              firmware + c.diagnostic),
                  std::string::npos)
            << state["diagnostic"];
        EXPECT_EQ(lab.commands(), (Commands{"chip-id", "get-security-info", "flash-id",
                                            "read-flash", "write-flash", "reset"}));
        EXPECT_TRUE(lab.flash() == flash) << "the board was written";
        EXPECT_EQ(lab.leftovers(), Commands{});
    }
}

TEST_F(BridgeOperations, AFailingFinalResetIsNeverReported) {
    BridgeLab lab;
    lab.set_fault("fail_on", {"reset"});
    BridgeBackend backend(lab);
    Json inspected = backend.inspect(lab.port());
    EXPECT_EQ(inspected["phase"], "bridge_ready");
    EXPECT_EQ(inspected["message"], kReady);
    Json installed = backend.install(lab.port(), kLabMac);
    EXPECT_EQ(installed["phase"], "bridge_done");
    EXPECT_EQ(installed["diagnostic"], "");
    Commands expected = kInspection;
    expected.insert(expected.end(), kInstallation.begin(), kInstallation.end());
    EXPECT_EQ(lab.commands(), expected);
}

// The flashing-tool mode hands every argument after the first to the tool and ends as it ends.
TEST(FlashToolMode, RunsTheToolWithTheGivenArgumentsAndItsExitStatus) {
    BridgeLab lab;
    auto run_mode = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {lab.bundle().executable().string(), "--flash-tool"});
        auto p = std::make_unique<Process>(args, lab.env());
        EXPECT_TRUE(p->wait(30s).exited);
        return p;
    };
    auto ok = run_mode({"--chip", "esp32p4", "--port", lab.port(), "flash-id"});
    EXPECT_EQ(ok->wait().status, 0);
    EXPECT_NE(ok->out().find("Detected flash size: 16MB"), std::string::npos) << ok->out();
    EXPECT_EQ(lab.log().back()["argv"],
              Json::array({"--chip", "esp32p4", "--port", lab.port(), "flash-id"}));

    auto failed = run_mode({"--port", lab.port() + "x", "chip-id"});
    EXPECT_EQ(failed->wait().status, 2);
    EXPECT_NE(failed->err().find("A fatal error occurred: Could not open"), std::string::npos);

    fs::remove(lab.bundle().assets() / "flash-tool" / "esptool");
    auto missing = run_mode({"chip-id"});
    EXPECT_NE(missing->wait().status, 0);
    EXPECT_NE(missing->err().find("flash-tool/esptool"), std::string::npos) << missing->err();
}

// A command that hangs is killed at its time-out and the operation fails with the runner's
// time-out failure, after the final reset, which is killed at its own. The product's limits
// (180 s and 60 s) are shortened through the test build's setting, which the message names.
TEST_F(BridgeHang, AHangingWriteAndResetAreKilledAtTheirTimeOuts) {
    BridgeLab lab;
    lab.set_fault("hold", {"write-flash", "reset"});
    BridgeBackend backend(lab, {{"BRISOLT_TOOL_TIMEOUTS", "bridge=4;bridge-reset=2.5"}});
    backend.post({{"action", "bridge_install"}, {"serial", lab.port()}, {"expected_id", kLabMac}});
    Json state = backend.settle(60s);
    const double ended =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_EQ(state["phase"], "error");
    EXPECT_NE(state["message"].get<std::string>().find("timed out after 4 s"), std::string::npos)
        << state["message"];
    EXPECT_EQ(state["diagnostic"], "");
    ASSERT_EQ(lab.commands(), (Commands{"chip-id", "get-security-info", "flash-id", "read-flash",
                                        "write-flash", "reset"}));
    // The simulator logs a command once its interpreter has started, up to a second after the
    // runner's clock started: the limits are checked with that much slack below them.
    auto log = lab.log();
    const double write = log[4]["time"], reset = log[5]["time"];
    EXPECT_GE(reset - write, 3.0);
    EXPECT_LT(reset - write, 14.0);
    EXPECT_GE(ended - reset, 1.5);
    EXPECT_LT(ended - reset, 12.5);
    // Both held commands were killed.
    for (int i : {4, 5}) EXPECT_NE(::kill(log[i]["pid"].get<int>(), 0), 0);
    EXPECT_EQ(lab.leftovers(), Commands{});
}

// The maker's flashing tool is a one-file program that runs as two processes: a bootloader and
// the child it starts, which does the work. A time-out must stop both: a child left running
// would go on writing the board and hold its port. Here the write goes at a board's pace, one
// sector every quarter of a second (15 s for the image), and is cut off by its time-out.
TEST_F(BridgeHang, AToolRunningAsTwoProcessesIsStoppedWholeAtItsTimeOut) {
    BridgeLab lab;
    lab.set_fault("fork", true);
    lab.set_fault("write", "slow");
    const std::string before = lab.flash();
    const std::string firmware = read_file(lab.bridge_dir() / "firmware.bin");
    BridgeBackend backend(lab, {{"BRISOLT_TOOL_TIMEOUTS", "bridge=3;bridge-reset=3"}});
    Json state = backend.install(lab.port(), kLabMac);
    EXPECT_EQ(state["phase"], "error");
    EXPECT_NE(state["message"].get<std::string>().find("timed out after 3 s"), std::string::npos)
        << state["message"];
    ASSERT_EQ(lab.commands(), (Commands{"chip-id", "get-security-info", "flash-id", "read-flash",
                                        "write-flash", "reset"}));

    const Json write = lab.log()[4];
    Json worker;
    for (const auto& w : lab.workers())
        if (w["parent"] == write["pid"]) worker = w;
    ASSERT_TRUE(worker.is_object()) << "the write ran in no worker";
    EXPECT_EQ(worker["pgid"], write["pgid"]);
    // Killed processes need a moment to go; a survivor would write for ten seconds more.
    EXPECT_TRUE(eventually([&] { return running_in_group(write["pgid"].get<int>()).empty(); }, 1s))
        << "processes of the write's group still run";
    EXPECT_FALSE(running(worker["pid"].get<int>()));

    // The write had begun and was cut off, and the flash stays as it was left.
    const std::string cut = lab.flash();
    EXPECT_FALSE(cut.compare(0x10000, firmware.size(), before, 0x10000, firmware.size()) == 0);
    EXPECT_FALSE(cut.compare(0x10000, firmware.size(), firmware) == 0);
    std::this_thread::sleep_for(1s);  // four sectors at the board's pace
    EXPECT_TRUE(lab.flash() == cut) << "the board is still being written";

    // The port was let go: the tool opens it again.
    Process tool({lab.bundle().executable().string(), "--flash-tool", "--chip", "esp32p4", "--port",
                  lab.port(), "flash-id"},
                 lab.env());
    EXPECT_EQ(tool.wait(30s).status, 0) << tool.err();
}

// The lab's board simulator prints what the released esptool 5 prints, so that the backend is
// tested against the real tool's texts; run through the backend's flashing-tool mode.
TEST(BoardSimulator, PrintsWhatEsptool5Prints) {
    namespace esptool = test::esptool;
    BridgeLab lab;
    const Json original = lab.board();
    const std::string port = lab.port(), mac = kLabMac;
    const std::string missing = (lab.ports_dir() / "ttyACM9").string();
    const esptool::Preamble plain{.port = port, .mac = mac};
    const esptool::Preamble colour{.port = port, .mac = mac, .colour = true};
    int held = -1;  // the port, locked by another process
    auto set = [](const char* key, Json value) {
        return [key, value](BridgeLab& l, int&) {
            Json b = l.board();
            b[key] = value;
            l.set_board(b);
        };
    };
    auto none = [](BridgeLab&, int&) {};
    struct Case {
        const char* name;
        std::function<void(BridgeLab&, int&)> setup;
        std::vector<std::string> args;  // after --chip esp32p4 --port P
        std::string out, err;
        int status;
        std::string term = "dumb";
        std::string at = "";  // another port
    };
    const std::vector<std::string> no_reset = {"--baud", "230400", "--after", "no-reset"};
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> all = no_reset;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    const std::vector<Case> cases = {
        {"chip-id", none, with({"chip-id"}),
         esptool::preamble(plain) + esptool::chip_id_body(mac) + esptool::kStaying, "", 0},
        {"get-security-info", none, with({"get-security-info"}),
         esptool::preamble(plain) + esptool::security_off() + esptool::kStaying, "", 0},
        {"flash-id with the final reset's --after", none,
         with({"--after", "hard-reset", "flash-id"}),
         esptool::preamble(plain) + esptool::flash_id_body() + esptool::kHardReset, "", 0},
        {"colour with TERM naming a colour terminal", none, with({"chip-id"}),
         esptool::preamble(colour) + esptool::chip_id_body(mac, true) + esptool::kStaying, "", 0,
         "xterm-256color"},
        {"an underscore reset mode",
         none,
         {"--before", "no_reset", "--baud", "230400", "--after", "no-reset", "chip-id"},
         esptool::deprecated_choice("no_reset", "--before", "no-reset") + esptool::preamble(plain) +
             esptool::chip_id_body(mac) + esptool::kStaying,
         "",
         0},
        {"Secure Download Mode refuses chip-id", set("secure_download_mode", true),
         with({"chip-id"}), esptool::secure_download_preamble(port),
         esptool::secure_download_refusal("chip-id"), 2},
        {"Secure Download Mode answers get-security-info", set("secure_download_mode", true),
         with({"get-security-info"}), esptool::secure_download_security(port), "", 0},
        {"a port that is not there", none, with({"chip-id"}), esptool::port_opened(missing),
         esptool::port_missing(missing), 2, "dumb", missing},
        {"a port another process holds",
         [&](BridgeLab& l, int& fd) {
             fd = ::open(l.port().c_str(), O_RDWR | O_CLOEXEC);
             ASSERT_EQ(::flock(fd, LOCK_EX), 0);
         },
         with({"chip-id"}), esptool::port_opened(port), esptool::port_busy(port), 2},
        {"the board unplugged during a command", set("faults", {{"vanish_on", "read-flash"}}),
         with({"read-flash", "0", "0x10000", (lab.tmp_dir() / "p.bin").string()}),
         esptool::preamble(plain) + esptool::kStaying, esptool::kDisconnected, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lab.set_board(original);
        write_file(port, "");
        c.setup(lab, held);
        std::vector<std::string> argv = {
            lab.bundle().executable().string(), "--flash-tool", "--chip", "esp32p4", "--port",
            c.at.empty() ? port : c.at};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto env = lab.env();
        env["TERM"] = c.term;
        env["NO_COLOR"] = "";
        Process tool(argv, env);
        EXPECT_EQ(tool.wait(30s).status, c.status);
        EXPECT_EQ(tool.out(), c.out);
        EXPECT_EQ(tool.err(), c.err);
        if (held >= 0) ::close(held);
        held = -1;
    }

    // A reset mode outside the tool's choices is a usage error before anything reaches the board.
    const size_t logged = lab.log().size();
    for (const char* before : {"hard-reset", "no_such"}) {
        Process tool({lab.bundle().executable().string(), "--flash-tool", "--chip", "esp32p4",
                      "--port", port, "--before", before, "chip-id"},
                     lab.env());
        EXPECT_EQ(tool.wait(30s).status, 2) << before;
        EXPECT_EQ(tool.out(), "") << before;
        EXPECT_NE(tool.err().find("Invalid value for '--before'"), std::string::npos) << tool.err();
    }
    EXPECT_EQ(lab.log().size(), logged);
}

}  // namespace
}  // namespace brisolt
