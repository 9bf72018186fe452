// The bridge operations end to end: the backend as a real process driven through its HTTP API,
// re-entering itself in --flash-tool mode to run the real esptool 5.3.1 against the lab's board,
// an ESP32-P4 emulated at its serial protocol on a pseudo-terminal. The lab's launcher of the
// tool notes every command that started; the board's flash shows what was written.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "backend/core/settings.h"
#include "tests/support/bridge_lab.h"
#include "tests/support/cases.h"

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
        << "the tool started " << lab.log().size() << " of " << count << " commands";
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

// Each step, held at the board, shows the state the page sees at that moment. The board serves
// one session per tool command: the inspection's are 1 to 5, the installation's 6 to 13.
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

    lab.hold("chip-id", 1);
    lab.hold("reset", 5);
    backend.post({{"action", "bridge_inspect"}, {"serial", lab.port()}});
    await_commands(lab, 1);
    expect_state("bridge_identifying", 0, "");
    lab.release("chip-id");
    await_commands(lab, 5);
    expect_state("bridge_ready", 0, kReady);
    lab.release("reset");
    EXPECT_EQ(backend.settle()["phase"], "bridge_ready");

    lab.set_fault("hold", Json::array());
    lab.hold("chip-id", 6);
    lab.hold_at("write-flash", "write");
    lab.hold("verify-flash", 11);
    lab.hold("reset", 13);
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
// Each case is a test of its own.
enum class Action { kInspect, kInstall };
struct Refusal {
    const char* name;
    Action action;
    std::function<void(BridgeLab&)> setup;
    std::string message;
    Commands commands;
    std::string port = "";  // empty: the board's port
    std::string expected_id = kLabMac;
    std::string diagnostic = "";
};
void PrintTo(const Refusal& c, std::ostream* out) {
    *out << test_name(c.name);
}

std::function<void(BridgeLab&)> flip_byte_of(const char* file) {
    return [file](BridgeLab& lab) {
        std::string bytes = read_file(lab.bridge_dir() / file);
        bytes[100] = static_cast<char>(bytes[100] ^ 1);
        write_file(lab.bridge_dir() / file, bytes);
    };
}
std::function<void(BridgeLab&)> board_with(const char* key, Json value) {
    return [key, value](BridgeLab& lab) {
        Json b = lab.board();
        b[key] = value;
        lab.set_board(b);
    };
}
void nothing(BridgeLab&) {}

std::vector<Refusal> refusals() {
    const std::string other_mac = "30:ed:a0:1f:6c:85";
    return {
        {"firmware altered (inspection)",
         Action::kInspect,
         flip_byte_of("firmware.bin"),
         kAltered,
         {"reset"}},
        {"firmware altered (installation)",
         Action::kInstall,
         flip_byte_of("firmware.bin"),
         kAltered,
         {}},
        {"partition table altered (installation)",
         Action::kInstall,
         flip_byte_of("partitions.bin"),
         kAltered,
         {}},
        {"no confirmed identity", Action::kInstall, nothing, kNotConfirmed, {}, "", ""},
        {"another identity confirmed", Action::kInstall, nothing, kNotConfirmed, {}, "", other_mac},
        {"identity confirmed in upper case",
         Action::kInstall,
         nothing,
         kNotConfirmed,
         {},
         "",
         "30:ED:A0:1F:6C:84"},
        {"another board",
         Action::kInstall,
         board_with("mac", other_mac),
         kNotQualified,
         {"chip-id", "reset"}},
        {"another chip revision",
         Action::kInspect,
         board_with("revision", "v1.2"),
         kNotQualified,
         {"chip-id", "reset"}},
        {"secure boot on",
         Action::kInstall,
         board_with("secure_boot", true),
         kProtection,
         {"chip-id", "get-security-info", "reset"}},
        {"flash encryption on",
         Action::kInspect,
         board_with("flash_encryption", true),
         kProtection,
         {"chip-id", "get-security-info", "reset"}},
        {"8 MB of flash",
         Action::kInstall,
         board_with("flash_mb", 8),
         kFlashSize,
         {"chip-id", "get-security-info", "flash-id", "reset"}},
        {"another partition table (inspection)",
         Action::kInspect,
         [](BridgeLab& lab) { lab.poke_flash(0x8000 + 0x2C, "\x01"); },
         kLayout,
         {"chip-id", "get-security-info", "flash-id", "read-flash", "reset"}},
        {"another partition table (installation)",
         Action::kInstall,
         [](BridgeLab& lab) { lab.poke_flash(0x8000 + 0x2C, "\x01"); },
         kLayout,
         {"chip-id", "get-security-info", "flash-id", "read-flash", "reset"}},
        {"a port that matches no pattern",
         Action::kInspect,
         [](BridgeLab& lab) { lab.add_port("ttyS0"); },
         kAbsent,
         {},
         "ttyS0"},
        {"a port that is not there", Action::kInstall, nothing, kAbsent, {}, "ttyACM7"},
        {"the port named another way", Action::kInspect, nothing, kAbsent, {}, "/./ttyACM0"},
        {"a board that does not answer",
         Action::kInspect,
         [](BridgeLab& lab) { lab.set_fault("silent", Json::array({1})); },
         kUsbFailed,
         {"chip-id", "reset"},
         "",
         kLabMac,
         "A fatal error occurred: Failed to connect to ESP32-P4: No serial data received."},
        {"an unknown flash size",
         Action::kInspect,
         board_with("flash_mb", 7),
         kFlashSize,
         {"chip-id", "get-security-info", "flash-id", "reset"}},
        {"Secure Download Mode",
         Action::kInspect,
         board_with("secure_download_mode", true),
         kUsbFailed,
         {"chip-id", "reset"},
         "",
         kLabMac,
         "A fatal error occurred: The 'chip-id' command is not available in Secure Download "
         "Mode."},
        {"another program holds the port",
         Action::kInspect,
         [](BridgeLab& lab) { lab.hold_port(); },
         kUsbFailed,
         {"chip-id", "reset"},
         "",
         kLabMac,
         "Could not exclusively lock port"},
        {"the board is unplugged during the read before the write",
         Action::kInstall,
         [](BridgeLab& lab) { lab.set_fault("unplug", Json{{"at", "read"}, {"after", 10}}); },
         kUsbFailed,
         {"chip-id", "get-security-info", "flash-id", "read-flash"},
         "",
         kLabMac,
         "A serial exception error occurred"},
        {"the board stops answering at the first read",
         Action::kInstall,
         [](BridgeLab& lab) { lab.set_fault("stall", "read"); },
         kUsbFailed,
         {"chip-id", "get-security-info", "flash-id", "read-flash", "reset"},
         "",
         kLabMac,
         "A fatal error occurred: No more data to read from the serial port."},
    };
}

class BridgeRefusal : public LabBuild, public ::testing::WithParamInterface<Refusal> {};

TEST_P(BridgeRefusal, RefusesBeforeTheWriteAndNothingIsWritten) {
    const Refusal& c = GetParam();
    BridgeLab lab;
    c.setup(lab);
    const std::string flash = lab.flash();
    std::string port = c.port.empty()              ? lab.port()
                       : c.port.starts_with("/./") ? lab.ports_dir().string() + c.port
                                                   : (lab.ports_dir() / c.port).string();
    BridgeBackend backend(lab);
    Json state =
        c.action == Action::kInspect ? backend.inspect(port) : backend.install(port, c.expected_id);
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
    // Once the board is in reach, the page can tell the operator it was left untouched; an
    // installation refused on its files or its confirmation never reached it.
    const bool reached = c.action == Action::kInspect || !(c.message == kAltered || c.message == kNotConfirmed);
    EXPECT_EQ(state["fault"], reached ? "bridge_untouched" : "");
    EXPECT_EQ(lab.leftovers(), Commands{});
}

INSTANTIATE_TEST_SUITE_P(BridgeRefusals, BridgeRefusal, ::testing::ValuesIn(refusals()));

// esptool 5 writes colour sequences into a pipe whenever TERM names a colour terminal, as it
// does when the utility is started from one: the diagnostic keeps the text, not the sequences.
TEST_F(BridgeRefusals, TheDiagnosticOfAToolInColourHasNoTerminalEscapes) {
    BridgeLab lab;
    lab.set_fault("silent", Json::array({3}));  // flash-id
    BridgeBackend backend(lab, {{"TERM", "xterm-256color"}, {"NO_COLOR", ""}});
    Json state = backend.inspect(lab.port());
    EXPECT_EQ(state["message"], kUsbFailed);
    const std::string diagnostic = state["diagnostic"];
    EXPECT_NE(diagnostic.find("\nA fatal error occurred: Failed to connect to ESP32-P4: No serial "
                              "data received."),
              std::string::npos)
        << diagnostic;
    EXPECT_EQ(diagnostic.find('\x1b'), std::string::npos) << diagnostic;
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
            lab.unplug();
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
// temporary folder removed, and the inspection's entry kept. Each case is a test of its own.
struct WriteFailure {
    const char* name;
    std::function<void(BridgeLab&)> setup;
    // Run while the write is held, when set.
    std::function<void(BridgeLab&)> while_writing;
    std::string message;
    Commands commands;
    std::string diagnostic;
    std::string fault;  // what the board is left in
};
void PrintTo(const WriteFailure& c, std::ostream* out) {
    *out << test_name(c.name);
}

std::function<void(BridgeLab&)> with_fault(const char* name, Json value) {
    return [name, value](BridgeLab& lab) { lab.set_fault(name, value); };
}

std::vector<WriteFailure> write_failures() {
    auto hold_write = [](BridgeLab& lab) { lab.hold_at("write-flash", "write"); };
    const Commands through_verify = {"chip-id",     "get-security-info", "flash-id", "read-flash",
                                     "write-flash", "verify-flash",      "reset"};
    return {
        {"a flash that does not keep what is written: the write's own check fails",
         with_fault("forget", "at-once"),
         nullptr,
         kUsbFailed,
         {"chip-id", "get-security-info", "flash-id", "read-flash", "write-flash", "reset"},
         "A fatal error occurred: MD5 of file does not match data in flash!", "bridge_data_mismatch"},
        {"the board is unplugged during the write",
         with_fault("unplug", Json{{"at", "write"}, {"after", 20000}}),
         nullptr,
         kUsbFailed,
         {"chip-id", "get-security-info", "flash-id", "read-flash", "write-flash"},
         "A serial exception error occurred", "bridge_incomplete"},
        {"a flash that loses the write at the next reset: the verification fails",
         with_fault("forget", "at-close"), nullptr, kUsbFailed, through_verify,
         "A fatal error occurred: Verification failed.", "bridge_data_mismatch"},
        {"the write also hits the protected region", with_fault("alter_protected", true), nullptr,
         kProtectedChanged, kInstallation, "", "bridge_protected_changed"},
        {"the protected region changes during the write", hold_write,
         [](BridgeLab& lab) { lab.poke_flash(0xF010, "\x5a"); }, kProtectedChanged, kInstallation,
         "", "bridge_protected_changed"},
    };
}

class BridgeWriteFailure : public LabBuild, public ::testing::WithParamInterface<WriteFailure> {};

TEST_P(BridgeWriteFailure, IsReported) {
    const WriteFailure& c = GetParam();
    BridgeLab lab;
    BridgeBackend backend(lab);
    Json inspected = backend.inspect(lab.port());
    ASSERT_EQ(inspected["phase"], "bridge_ready");
    const size_t from = lab.log().size();
    c.setup(lab);
    backend.post({{"action", "bridge_install"}, {"serial", lab.port()}, {"expected_id", kLabMac}});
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
    EXPECT_EQ(state["fault"], c.fault);
    EXPECT_EQ(state["bridges"], inspected["bridges"]);
    EXPECT_EQ(since(lab, from), c.commands);
    EXPECT_EQ(lab.leftovers(), Commands{});
}

INSTANTIATE_TEST_SUITE_P(BridgeInstallation, BridgeWriteFailure,
                         ::testing::ValuesIn(write_failures()));

// A write that changed the protected region is not forgiven by a retry: the backend compares
// every later read of the board with the region it first read from it, so the retry is refused
// before it writes, and so is a new identification.
TEST_F(BridgeInstallation, AProtectedRegionChangedOnceIsNeverCalledKeptAgain) {
    BridgeLab lab;
    BridgeBackend backend(lab);
    lab.set_fault("alter_protected", true);
    Json failed = backend.install(lab.port(), kLabMac);
    ASSERT_EQ(failed["message"], kProtectedChanged);
    ASSERT_EQ(failed["fault"], "bridge_protected_changed");

    lab.set_fault("alter_protected", false);
    const std::string flash = lab.flash();
    const size_t from = lab.log().size();
    Json retried = backend.install(lab.port(), kLabMac);
    EXPECT_EQ(retried["phase"], "error");
    EXPECT_EQ(retried["message"], kProtectedChanged);
    EXPECT_EQ(retried["fault"], "bridge_protected_changed");
    EXPECT_EQ(since(lab, from), (Commands{"chip-id", "get-security-info", "flash-id", "read-flash", "reset"}));
    EXPECT_TRUE(lab.flash() == flash) << "the retry wrote the board";

    Json inspected = backend.inspect(lab.port());
    EXPECT_EQ(inspected["message"], kProtectedChanged);
    EXPECT_EQ(inspected["fault"], "bridge_protected_changed");
    EXPECT_EQ(lab.leftovers(), Commands{});
}

// The write's bar follows the tool's own percentage: held part-way through the image, the
// backend shows more than the write's start and less than the verification's; then it ends.
TEST_F(BridgeInstallation, TheProgressRisesWithTheToolsOwnPercentageDuringTheWrite) {
    BridgeLab lab;
    lab.hold_at("write-flash", "write", 40000);
    BridgeBackend backend(lab);
    backend.post({{"action", "bridge_install"}, {"serial", lab.port()}, {"expected_id", kLabMac}});
    Json held;
    EXPECT_TRUE(eventually([&] {
        held = backend.state();
        return held["phase"] == "bridge_installing" && held["progress"].get<int>() > 30;
    }, 60s)) << held.dump();
    EXPECT_LT(held["progress"].get<int>(), 80);
    lab.release("write-flash");
    Json state = backend.settle();
    EXPECT_EQ(state["phase"], "bridge_done");
    EXPECT_EQ(state["progress"], 100);
}

// The flashing tool checks the image against the chip before it writes: an image for another
// chip, or for chip revisions that leave out the board's v1.3, is refused at the write, and
// nothing is written. Each case is a test of its own.
struct RefusedImage {
    const char* name;
    BridgeFilesOptions files;
    std::string diagnostic;  // after the image's path
};
void PrintTo(const RefusedImage& c, std::ostream* out) {
    *out << test_name(c.name);
}

class BridgeRefusedImage : public LabBuild, public ::testing::WithParamInterface<RefusedImage> {};

TEST_P(BridgeRefusedImage, IsRefusedAtTheWrite) {
    const RefusedImage& c = GetParam();
    BridgeLab lab(c.files);
    const std::string flash = lab.flash();
    BridgeBackend backend(lab);
    Json state = backend.install(lab.port(), kLabMac);
    EXPECT_EQ(state["phase"], "error");
    EXPECT_EQ(state["message"], kUsbFailed);
    const std::string firmware = fs::canonical(lab.bridge_dir() / "firmware.bin").string();
    EXPECT_NE(state["diagnostic"].get<std::string>().find("A fatal error occurred: '" + firmware +
                                                          c.diagnostic),
              std::string::npos)
        << state["diagnostic"];
    EXPECT_EQ(lab.commands(), (Commands{"chip-id", "get-security-info", "flash-id", "read-flash",
                                        "write-flash", "reset"}));
    EXPECT_TRUE(lab.flash() == flash) << "the board was written";
    EXPECT_EQ(lab.leftovers(), Commands{});
}

INSTANTIATE_TEST_SUITE_P(
    BridgeInstallation, BridgeRefusedImage,
    ::testing::Values(
        RefusedImage{"revisions up to v0.99",
                     {.image_revisions = "0:99"},
                     "' requires chip revision in range [v0.0 - v0.99] (this chip is revision "
                     "v1.3). Use the force argument to flash anyway."},
        RefusedImage{"revisions from v3.0",
                     {.image_revisions = "300:65535"},
                     "' requires chip revision in range [v3.0 - max rev not set] (this chip is "
                     "revision v1.3). Use the force argument to flash anyway."},
        RefusedImage{"another chip (ESP32-C6)",
                     {.image_chip_id = 13},
                     "' is not an an ESP32-P4 image. Use the force argument to flash anyway."}));

// A final reset that fails (here the board no longer answers: the tool tries to connect for
// seconds) is never reported: each operation ends as it would have, and an installation right
// after an inspection whose reset failed still works.
TEST_F(BridgeOperations, AFailingFinalResetIsNeverReported) {
    BridgeLab lab;
    lab.set_fault("silent", Json::array({5, 13}));  // the two final resets
    BridgeBackend backend(lab);
    Json inspected = backend.inspect(lab.port());
    EXPECT_EQ(inspected["phase"], "bridge_ready");
    EXPECT_EQ(inspected["message"], kReady);
    EXPECT_EQ(inspected["diagnostic"], "");
    Json installed = backend.install(lab.port(), kLabMac);
    EXPECT_EQ(installed["phase"], "bridge_done");
    EXPECT_EQ(installed["message"], kDone);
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
// (180 s and 60 s) are shortened through the test build's setting, which the message names,
// for the two held commands alone: the real tool's other commands may take seconds on a busy
// machine. Each limit is judged from the runner's own record of when it started and killed the
// command; the settle deadline bounds the whole.
TEST_F(BridgeHang, AHangingWriteAndResetAreKilledAtTheirTimeOuts) {
    BridgeLab lab;
    lab.hold_at("write-flash", "write");
    lab.hold("reset", 6);  // the session after the write's
    BridgeBackend backend(lab,
                          {{"BRISOLT_TOOL_TIMEOUTS", "bridge-write-flash=4;bridge-reset=2.5"}});
    backend.post({{"action", "bridge_install"}, {"serial", lab.port()}, {"expected_id", kLabMac}});
    Json state = backend.settle(60s);
    EXPECT_EQ(state["phase"], "error");
    EXPECT_NE(state["message"].get<std::string>().find("timed out after 4 s"), std::string::npos)
        << state["message"];
    EXPECT_EQ(state["diagnostic"], "");
    EXPECT_EQ(state["fault"], "bridge_incomplete");
    ASSERT_EQ(lab.commands(), (Commands{"chip-id", "get-security-info", "flash-id", "read-flash",
                                        "write-flash", "reset"}));
    const auto runs = lab.runs().records_with("--flash-tool");
    ASSERT_EQ(runs.size(), 6u);
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(runs[i].killed) << lab.commands()[i];
    EXPECT_TRUE(KilledAtItsTimeOut(runs[4], 4s));
    EXPECT_TRUE(KilledAtItsTimeOut(runs[5], 2500ms));
    // The reset is tried once the write is over.
    ASSERT_TRUE(runs[4].killed);
    EXPECT_GE(runs[5].started, *runs[4].killed);
    // Both held commands were killed: the processes the runner started are the tool's.
    auto log = lab.log();
    for (int i : {4, 5}) {
        EXPECT_EQ(runs[i].pid, log[i]["pid"].get<int>());
        EXPECT_NE(::kill(log[i]["pid"].get<int>(), 0), 0);
    }
    EXPECT_EQ(lab.leftovers(), Commands{});
}

// The maker's flashing tool is a one-file program that runs as two processes: a bootloader and
// the child it starts, which does the work. A time-out must stop both: a child left running
// would go on writing the board and hold its port. The lab's launcher starts the real tool as its
// child, the same shape. Here the board writes at a slow flash's pace, one sector every quarter
// of a second (15 s for the image), and the write is cut off by its time-out.
TEST_F(BridgeHang, AToolRunningAsTwoProcessesIsStoppedWholeAtItsTimeOut) {
    BridgeLab lab;
    lab.set_fault("slow_write", 0.25);
    const std::string before = lab.flash();
    const std::string firmware = read_file(lab.bridge_dir() / "firmware.bin");
    BridgeBackend backend(lab, {{"BRISOLT_TOOL_TIMEOUTS", "bridge-write-flash=5"},
                                {"BRISOLT_LAB_TOOL_PROCESSES", "2"}});
    Json state = backend.install(lab.port(), kLabMac);
    EXPECT_EQ(state["phase"], "error");
    EXPECT_NE(state["message"].get<std::string>().find("timed out after 5 s"), std::string::npos)
        << state["message"];
    ASSERT_EQ(lab.commands(), (Commands{"chip-id", "get-security-info", "flash-id", "read-flash",
                                        "write-flash", "reset"}));
    const auto writes = lab.runs().records_with("write-flash");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_TRUE(KilledAtItsTimeOut(writes[0], 5s));

    const Json write = lab.log()[4];
    Json worker;
    for (const auto& w : lab.workers())
        if (w["parent"] == write["pid"]) worker = w;
    ASSERT_TRUE(worker.is_object()) << "the write ran in no worker";
    EXPECT_EQ(worker["pgid"], write["pgid"]);
    // Killed processes need a moment to go, longer on a busy machine; a survivor would write for
    // ten seconds more.
    EXPECT_TRUE(eventually([&] { return running_in_group(write["pgid"].get<int>()).empty(); }, 5s))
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

// The board as the real tool meets it, through the backend's flashing-tool mode: the board's
// description and faults become the tool's own answers and exit statuses.
TEST(LabBoard, TheRealToolMeetsTheBoardsDescriptionAndFaults) {
    BridgeLab lab;
    const Json original = lab.board();
    struct Case {
        const char* name;
        std::function<void(BridgeLab&)> setup;
        std::vector<std::string> args;  // after --chip esp32p4 --port P --baud 230400
        int status;
        std::vector<std::string> found;  // in what the tool printed (standard output and error)
    };
    auto set = [](const char* key, Json value) {
        return [key, value](BridgeLab& l) {
            Json b = l.board();
            b[key] = value;
            l.set_board(b);
        };
    };
    auto none = [](BridgeLab&) {};
    const std::string read_into = (lab.tmp_dir() / "read.bin").string();
    const std::vector<Case> cases = {
        // First, while the board has served no session.
        {"reset modes outside the tool's choices", none, {"--before", "no_such", "chip-id"}, 2,
         {"Invalid value for"}},
        {"identity", none, {"chip-id"}, 0,
         {"Chip type:          ESP32-P4 (revision v1.3)\n", "MAC:                " + kLabMac}},
        {"another revision and MAC",
         [](BridgeLab& l) {
             Json b = l.board();
             b["revision"] = "v1.2";
             b["mac"] = "30:ed:a0:1f:6c:85";
             l.set_board(b);
         },
         {"chip-id"}, 0, {"ESP32-P4 (revision v1.2)", "30:ed:a0:1f:6c:85"}},
        {"protection on", [](BridgeLab& l) {
             Json b = l.board();
             b["secure_boot"] = true;
             b["flash_encryption"] = true;
             l.set_board(b);
         },
         {"get-security-info"}, 0, {"Secure Boot: Enabled\nFlash Encryption: Enabled\n"}},
        {"16 MB of flash", none, {"flash-id"}, 0, {"Detected flash size: 16MB"}},
        {"8 MB of flash", set("flash_mb", 8), {"flash-id"}, 0, {"Detected flash size: 8MB"}},
        {"Secure Download Mode", set("secure_download_mode", true), {"flash-id"}, 2,
         {"ESP32-P4 in Secure Download Mode",
          "The 'flash-id' command is not available in Secure Download Mode."}},
        {"a read", none, {"read-flash", "0", "0x10000", read_into}, 0,
         {"Read 65536 bytes from 0x00000000"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lab.set_board(original);
        c.setup(lab);
        const size_t sessions = lab.sessions().size();
        std::vector<std::string> argv = {lab.bundle().executable().string(), "--flash-tool",
                                         "--chip", "esp32p4", "--port", lab.port(), "--baud",
                                         "230400"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Process tool(argv, lab.env());
        EXPECT_EQ(tool.wait(60s).status, c.status) << tool.out() << tool.err();
        const std::string printed = tool.out() + tool.err();
        for (const auto& text : c.found) EXPECT_NE(printed.find(text), std::string::npos) << printed;
        if (c.status == 2 && c.args[0] == "--before") {  // a usage error: nothing reached the board
            EXPECT_EQ(lab.sessions().size(), sessions);
        }
    }
    EXPECT_TRUE(read_file(lab.tmp_dir() / "read.bin") == lab.flash().substr(0, 0x10000));
}

}  // namespace
}  // namespace brisolt
