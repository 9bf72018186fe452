// The readers of adb's output, on captures of what adb and the companion app print.
#include "backend/android/adb_output.h"

#include <gtest/gtest.h>

#include "backend/core/errors.h"
#include "backend/core/paths.h"
#include "tests/support/process.h"

namespace brisolt {
namespace {

using Listing = std::vector<std::pair<std::string, std::string>>;

// Reduces a parsed listing to serial and state, in the order parsed and with repeats kept, so a
// case can state what it expects as plain string pairs. The other fields of a device line, such as
// the USB path, are dropped here and have a test of their own further down.
Listing serials_and_states(const std::string& output) {
    Listing out;
    for (const auto& d : parse_device_list(output)) out.emplace_back(d.serial, d.state);
    return out;
}

// Pins which lines count as devices. The heading, daemon notices, blank lines and a line with a
// single field give nothing, and a missing last line break must not lose the last device. The
// expected lists also fix where the state ends: "no permissions" is two words and stays whole,
// while the explanation adb prints after it is cut off.
TEST(DeviceList, ReadsWhatAdbPrints) {
    struct Case {
        const char* name;
        // Held as std::string rather than a char pointer because the next test's cases are joined
        // from pieces, and both tests use the same shape.
        std::string output;
        Listing expected;
    };
    const Case cases[] = {
        {"plain listing with the blank line after it",
         "List of devices attached\nR58N123\tdevice\nX1\tunauthorized\n\n",
         {{"R58N123", "device"}, {"X1", "unauthorized"}}},
        {"daemon notices before the heading (older adb prints them on stdout)",
         "* daemon not running; starting now at tcp:5037\n* daemon started successfully\n"
         "List of devices attached\nR58N123\tdevice\n\n",
         {{"R58N123", "device"}}},
        {"CR LF line ends",
         "List of devices attached\r\nR58N123\toffline\r\n\r\n",
         {{"R58N123", "offline"}}},
        {"no final line break", "List of devices attached\nA1\tdevice", {{"A1", "device"}}},
        {"padded long listing",
         "List of devices attached\n"
         "R58N123                device usb:1-1 product:rcplus model:DJI_RC_Plus device:rcplus "
         "transport_id:1\n"
         "emulator-5554          device product:sdk_gphone64_x86_64 model:sdk_gphone64_x86_64 "
         "device:emu64x transport_id:2\n\n",
         {{"R58N123", "device"}, {"emulator-5554", "device"}}},
        {"a line with one field is skipped",
         "List of devices attached\nlonely\nB2 device\n",
         {{"B2", "device"}}},
        {"state words are kept as printed, even when adb explains them",
         "List of devices attached\n0123456789ABCDEF\tno permissions (user in plugdev group; are "
         "your udev rules wrong?)\n",
         {{"0123456789ABCDEF", "no permissions"}}},
        {"the long listing of a remote the user may not open",
         "List of devices attached\nR58N123                no permissions (missing udev rules? "
         "user "
         "is in the plugdev group); see [http://developer.android.com/tools/device.html] usb:1-1 "
         "transport_id:1\n",
         {{"R58N123", "no permissions"}}},
        {"empty output", "", {}},
        {"heading only", "List of devices attached\n\n", {}},
    };
    // Whole vectors are compared, so a missing device, an extra one taken from a notice, or a
    // changed order fails as surely as a wrong state. The case name is printed because a failed
    // comparison does not say which capture it came from.
    for (const auto& c : cases) EXPECT_EQ(serials_and_states(c.output), c.expected) << c.name;
}

// Captures of real adb output kept by projects that read it, each line as their sources hold it
// (C or C# string literals, TABs as written there). A single device line of a client's test is
// shown under the heading adb prints before it.
TEST(DeviceList, ReadsRealCaptures) {
    struct Case {
        const char* source;
        std::string output;
        Listing expected;
    };
    // A std::string and not a literal, so that it can be joined to the captures with +; two bare
    // literals could not be added.
    const std::string heading = "List of devices attached\n";
    // These captures rule out simpler ways to read a line. A serial may hold a space, as in
    // "adb-0123456789AB-CDdefg (2)._adb-tls-connect._tcp", so the first space cannot end it. A
    // product may hold spaces and the word "Device", so the state is the one that comes first.
    // Notices such as "adb server version (41) doesn't match..." may follow the heading and have
    // many words, yet give no device. A serial listed twice is returned twice.
    const Case cases[] = {
        // scrcpy v4.1, app/tests/test_adb_parser.c (the "trandport_id" typo is in the source).
        {"scrcpy test_adb_parser.c:9-14",
         heading +
             "0123456789abcdef\tdevice usb:2-1 product:MyProduct model:MyModel device:MyDevice "
             "transport_id:1\n"
             "192.168.1.1:5555\tdevice product:MyWifiProduct model:MyWifiModel "
             "device:MyWifiDevice trandport_id:2\n",
         {{"0123456789abcdef", "device"}, {"192.168.1.1:5555", "device"}}},
        {"scrcpy test_adb_parser.c:35-40 (CR LF)",
         "List of devices attached\r\n"
         "0123456789abcdef\tdevice usb:2-1 product:MyProduct model:MyModel device:MyDevice "
         "transport_id:1\r\n"
         "192.168.1.1:5555\tdevice product:MyWifiProduct model:MyWifiModel "
         "device:MyWifiDevice trandport_id:2\r\n",
         {{"0123456789abcdef", "device"}, {"192.168.1.1:5555", "device"}}},
        {"scrcpy test_adb_parser.c:61-66 (daemon start before the heading)",
         "* daemon not running; starting now at tcp:5037\n"
         "* daemon started successfully\n" +
             heading +
             "0123456789abcdef\tdevice usb:2-1 product:MyProduct model:MyModel device:MyDevice "
             "transport_id:1\n",
         {{"0123456789abcdef", "device"}}},
        {"scrcpy test_adb_parser.c:82-88 (server replaced after the heading)",
         heading + "adb server version (41) doesn't match this client (39); killing...\n"
                   "* daemon started successfully *\n"
                   "0123456789abcdef\tunauthorized usb:1-1\n"
                   "87654321\tdevice usb:2-1 product:MyProduct model:MyModel device:MyDevice\n",
         {{"0123456789abcdef", "unauthorized"}, {"87654321", "device"}}},
        {"the same notices before the heading",
         "adb server version (41) doesn't match this client (39); killing...\n"
         "* daemon started successfully *\n" +
             heading + "87654321\tdevice usb:2-1 product:MyProduct model:MyModel\n",
         {{"87654321", "device"}}},
        {"scrcpy test_adb_parser.c:109-112 (no final line break)",
         heading +
             "0123456789abcdef\tdevice usb:2-1 product:MyProduct model:MyModel device:MyDevice "
             "transport_id:1",
         {{"0123456789abcdef", "device"}}},
        {"scrcpy test_adb_parser.c:138-140", heading + "corrupted_garbage\n", {}},
        {"scrcpy test_adb_parser.c:149-151",
         heading + "0123456789abcdef       unauthorized usb:1-4 transport_id:3\n",
         {{"0123456789abcdef", "unauthorized"}}},
        {"scrcpy test_adb_parser.c:167-170 (wireless serial with a space)",
         heading + "adb-0123456789AB-CDdefg (2)._adb-tls-connect._tcp device product:blazer "
                   "model:Pixel_10_Pro device:blazer transport_id:3\n",
         {{"adb-0123456789AB-CDdefg (2)._adb-tls-connect._tcp", "device"}}},
        {"scrcpy test_adb_parser.c:187-190 (libusb device path)",
         heading + "12345678               device 3-1 product:manet model:23117RK66C device:manet "
                   "transport_id:2\n",
         {{"12345678", "device"}}},
        // AdvancedSharpAdbClient v3.6.16, AdvancedSharpAdbClient.Tests/Models/DeviceDataTests.cs.
        {"DeviceDataTests.cs:14 (product with spaces)",
         heading + "169.254.138.177:5555    offline product:VS Emulator Android Device - 480 x 800 "
                   "model:Android_Device___480_x_800 device:donatello\n",
         {{"169.254.138.177:5555", "offline"}}},
        {"DeviceDataTests.cs:28, :133 (no permissions)",
         heading + "009d1cd696d5194a no permissions (user in plugdev group; are your udev rules "
                   "wrong?); see [http://developer.android.com/tools/device.html]\n"
                   "009d1cd696d5194a no permissions\n",
         {{"009d1cd696d5194a", "no permissions"}, {"009d1cd696d5194a", "no permissions"}}},
        {"DeviceDataTests.cs:45, :61, :75, :119, :171",
         heading + "52O00ULA01   authorizing usb:9-1.4.1 transport_id:8149\n"
                   "R32D102SZAE  unauthorized\n"
                   "emulator-5586    host features:shell_2\n"
                   "ZY3222LBDC   recovery usb:337641472X product:omni_cedric device:cedric\n"
                   "00bc13bcf4bacc62 connecting\n",
         {{"52O00ULA01", "authorizing"},
          {"R32D102SZAE", "unauthorized"},
          {"emulator-5586", "host"},
          {"ZY3222LBDC", "recovery"},
          {"00bc13bcf4bacc62", "connecting"}}},
        {"DeviceDataTests.cs:153-155",
         heading + "R32D102SZAE        device transport_id:6\n"
                   "emulator-5554      device product:sdk_google_phone_x86 "
                   "model:Android_SDK_built_for_x86 device:generic_x86 transport_id:1\n"
                   "00bc13bcf4bacc62   device product:bullhead model:Nexus_5X device:bullhead "
                   "transport_id:1\n",
         {{"R32D102SZAE", "device"}, {"emulator-5554", "device"}, {"00bc13bcf4bacc62", "device"}}},
        {"DeviceDataTests.cs:192-205 (TAB forms)",
         heading + "R32D102SZAE\tunauthorized\nemulator-5586\thost features:shell_2\n" +
             "00bc13bcf4bacc62\tconnecting\n",
         {{"R32D102SZAE", "unauthorized"},
          {"emulator-5586", "host"},
          {"00bc13bcf4bacc62", "connecting"}}},
        {"AdbClientTests.cs:138 (product with a quote and parentheses)",
         heading +
             "169.254.109.177:5555   device product:VS Emulator 5\" KitKat (4.4) XXHDPI Phone "
             "model:5__KitKat__4_4__XXHDPI_Phone device:donatello\n",
         {{"169.254.109.177:5555", "device"}}},
        // tekartik/android_utils.dart c5a06d2, test/adb_utils_test.dart:53-61 (heading cut).
        {"adb_utils_test.dart:53-61",
         "List of\n"
         "emulator-5554          device product:sdk_gphone_x86 model:Android_SDK_built_for_x86 "
         "device:generic_x86 transport_id:1\n",
         {{"emulator-5554", "device"}}},
    };
    // A failure names the capture's source, which leads straight to the text that is no longer
    // read.
    for (const auto& c : cases) EXPECT_EQ(serials_and_states(c.output), c.expected) << c.source;
}

// What `adb track-devices` prints: reports of four hexadecimal digits of length and the short
// listing's lines, the first at once, then one per change, cut anywhere by the pipe.
TEST(DeviceReports, ReadsWhatAdbTrackDevicesPrints) {
    // This line is 117 bytes long with its line break, and the lengths below count it. In the
    // first report 15 bytes for R58N123, 16 for U1 and these 117 make 148, which is 0094 in
    // hexadecimal. Without U1 it is 132, or 0084. Editing this text means changing both prefixes.
    const std::string no_permissions =
        "unknown\tno permissions (user root is not in the plugdev group); see "
        "[http://developer.android.com/tools/device.html]\n";
    struct Case {
        const char* source;
        std::string output;
        // No value means that no whole report has arrived yet. An empty listing means that a
        // report did arrive and names no device. A caller has to tell these apart, since the
        // second one says that all devices are gone.
        std::optional<Listing> expected;
        size_t left;  // bytes of `output` kept for the next read
    };
    const Case cases[] = {
        // AOSP adb, tag platform-tools-29.0.6, adb/transport.cpp: device_tracker_send writes
        // "%04x" of list_transports(), which is empty with no device.
        {"transport.cpp device_tracker_send, no device", "0000", Listing{}, 0},
        // Captured from Debian's adb 1.0.41 (29.0.6-debian) in the lab: a remote, an
        // unauthorized one and one the user may not open (adb names it "unknown").
        {"adb 29.0.6-debian, first report",
         "0094R58N123\tdevice\nU1\tunauthorized\n" + no_permissions,
         Listing{{"R58N123", "device"}, {"U1", "unauthorized"}, {"unknown", "no permissions"}}, 0},
        {"adb 29.0.6-debian, the next report in the same read (U1 pulled): the last counts",
         "0094R58N123\tdevice\nU1\tunauthorized\n" + no_permissions + "0084R58N123\tdevice\n" +
             no_permissions,
         Listing{{"R58N123", "device"}, {"unknown", "no permissions"}}, 0},
        // AdvancedSharpAdbClient v3.6.16, DeviceMonitorTests.cs: the server's message, which its
        // test harness frames with the length as adb does.
        {"DeviceMonitorTests.cs, a network device", "001c169.254.109.177:5555\tdevice\n",
         Listing{{"169.254.109.177:5555", "device"}}, 0},
        // transport.cpp append_transport: a device without a serial.
        {"transport.cpp append_transport, no serial", "001b(no serial number)\toffline\n",
         Listing{{"(no serial number)", "offline"}}, 0},
        {"a report cut by the pipe", "0094R58N123\tdev", std::nullopt, 15},
        {"a whole report and the next one's first bytes", "0000001c169.25", Listing{}, 10},
    };
    for (const auto& c : cases) {
        // Works on a copy, since take_device_reports removes what it has read from the string it
        // is given, and the full output is needed again below to work out the expected rest.
        std::string pending = c.output;
        const auto got = take_device_reports(pending);
        // ASSERT and not EXPECT: on a mismatch the test has to end here, because the block below
        // dereferences both optionals once the result has a value.
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.source;
        if (got) {
            // Built by hand, as serials_and_states takes raw text and parses it itself, while here
            // the devices are already parsed.
            Listing pairs;
            for (const auto& d : *got) pairs.emplace_back(d.serial, d.state);
            EXPECT_EQ(pairs, *c.expected) << c.source;
        }
        // The rest must be the exact tail of the output, so that bytes appended by the next read
        // continue the cut report. With 15 of 15 bytes left nothing was taken, and with 0 left
        // substr starts at the very end, which is allowed and gives an empty string.
        EXPECT_EQ(pending, c.output.substr(c.output.size() - c.left)) << c.source;
    }
    // What adb prints when it cannot reach its server is no report.
    std::string error = "error: cannot connect to daemon\n";
    // The text starts with "erro", which is not four hexadecimal digits. It has to raise an error
    // instead of counting as an incomplete report, or a caller would wait for more bytes that
    // never come. The argument is a named variable because the function changes it.
    EXPECT_THROW(take_device_reports(error), std::runtime_error);
}

// The rule has three parts: the serial equals a listed one exactly, its state is "device", and a
// USB path comes right after the state. The path has two spellings, "usb:1-1" or a bare bus and
// port path such as "3-1". The listing holds near misses for each part, and one call parses them
// all, so an accepted device next to a refused one must not influence its result.
TEST(DeviceList, UsbAuthorizedNeedsStateDeviceAndAUsbPath) {
    const auto listing = parse_device_list(
        "List of devices attached\n"
        "R58N123                device usb:1-1 product:rcplus model:DJI_RC_Plus device:rcplus "
        "transport_id:1\n"
        // scrcpy v4.1 test_adb_parser.c:187-190: adb's libusb backend, bare bus-port path.
        "12345678               device 3-1 product:manet model:23117RK66C device:manet "
        "transport_id:2\n"
        "R2                     device 9-1.4.1 transport_id:3\n"
        "emulator-5554          device product:sdk model:sdk device:emu64x transport_id:4\n"
        "192.168.1.20:5555      device product:rcplus model:DJI_RC_Plus device:rcplus "
        "transport_id:5\n"
        "X1                     unauthorized usb:1-2 transport_id:6\n"
        "X2                     unauthorized 3-2 transport_id:7\n"
        "Y1                     offline usb:1-3 transport_id:8\n"
        "Z1                     device\n"
        // A bus-port path is adb's device path only right after the state.
        "N1                     device product:3-1 model:x transport_id:9\n"
        "N2                     device transport_id:10 3-1\n"
        "adb-R58N123-AbCdEf (2)._adb-tls-connect._tcp device product:rcplus model:DJI_RC_Plus "
        "device:rcplus transport_id:11\n\n");
    // One serial for each accepted form: "usb:" with a path, a bare path with one port, and a bare
    // path through hubs, where 9-1.4.1 is bus 9 followed by the port chain 1.4.1.
    for (const char* serial : {"R58N123", "12345678", "R2"})
        EXPECT_TRUE(usb_authorized(listing, serial)) << serial;
    // An emulator and the network devices are in state "device" but have no USB path. X1, X2 and
    // Y1 have a path but the wrong state, and Z1 has no path at all. N1 and N2 carry "3-1" inside
    // another field or too late in the line. R58N12 and R58N1234 are one character shorter and
    // longer than a listed serial, so a prefix match would wrongly accept one of them. The empty
    // serial matches nothing.
    for (const char* serial :
         {"emulator-5554", "192.168.1.20:5555", "X1", "X2", "Y1", "Z1", "N1", "N2",
          "adb-R58N123-AbCdEf (2)._adb-tls-connect._tcp", "R58N12", "R58N1234", ""})
        EXPECT_FALSE(usb_authorized(listing, serial)) << serial;

    // Malformed bare paths, each in the one position where a good path would count, so that its
    // shape alone decides. A good one is a number, one hyphen, then numbers joined by single dots.
    // Hence "3-1.", "3-1..2" and "3-1-2" fail, and so does "usb3-1", which lacks the colon of the
    // other form.
    for (const char* path :
         {"3-", "-1", "3-1.", "3-1..2", "a-1", "3_1", "31", "3-1-2", "3-1.x", "usb3-1"}) {
        // A new listing for each path, with state "device" and a serial that is looked up exactly,
        // which leaves the path as the one possible reason for a refusal.
        const auto one = parse_device_list(std::string("List of devices attached\nS\tdevice ") +
                                           path + " transport_id:1\n");
        EXPECT_FALSE(usb_authorized(one, "S")) << path;
    }
}

// A serial has 1 to 100 characters, drawn from ASCII letters, digits and the punctuation seen in
// the accepted examples: hyphen, dot, colon and underscore.
TEST(Serial, AlphabetAndLength) {
    // The longest length accepted; with one more "a" the same string appears among the refused
    // ones, which fixes the limit from both sides.
    const std::string hundred(100, 'a');
    for (const std::string& ok :
         {std::string("R58N123"), std::string("emulator-5554"), std::string("192.168.1.20:5555"),
          std::string("a_b.c"), hundred, std::string("Z")})
        EXPECT_TRUE(valid_serial(ok)) << ok;
    // The refused ones include what a shell would interpret, such as ";" and "$(x)", a slash,
    // blanks and line breaks, and a letter outside ASCII, which must not pass as a letter under
    // some locale.
    for (const std::string& bad :
         {std::string(""), hundred + "a", std::string("R58 N123"), std::string("a;rm"),
          std::string("a/b"), std::string("é"), std::string("a\nb"), std::string("$(x)")})
        EXPECT_FALSE(valid_serial(bad)) << bad;
}

TEST(PackageDump, VersionCodeAndName) {
    struct Case {
        std::string dump;
        // 0 stands for "no version code found", the same value the install test gives to a remote
        // on which the app is not installed.
        long long code;
        // Unlike the code, a missing name has no value instead of an empty string. A name printed
        // as "null" is treated as missing too.
        std::optional<std::string> name;
    };
    // In the third dump the first "versionCode=" is followed by a blank and the second by "x", so
    // both are passed over, 205 is taken, and the later 9 is ignored. Names follow the same rule:
    // an empty one is skipped in favour of "2.0 beta". Blanks and the CR at the end of a name are
    // removed, but blanks and TABs inside it stay.
    const Case cases[] = {
        {"    versionCode=194 minSdk=24 targetSdk=33\n    versionName=1.9.4\n", 194, "1.9.4"},
        {"  Unable to find package: fr.velmor.skyvane.alerts\n", 0, std::nullopt},
        // The first occurrence that carries digits (or a name) counts.
        {"versionCode= versionCode=x versionCode=205\nversionCode=9", 205, std::nullopt},
        {"versionName=\n    versionName=2.0 beta\n", 0, "2.0 beta"},
        {"versionName=é-1\tx", 0, "é-1\tx"},
        // The whole name to the line's end, as a real dump gives it; "null" is no name.
        {"    versionName=11.0.62 (448-160311229) \r\n    splits=[base]\n", 0,
         "11.0.62 (448-160311229)"},
        {"    versionCode=1 minSdk=24 targetSdk=33\n    versionName=null\n", 1, std::nullopt},
    };
    // Both readers run on every dump, so a dump with one of the two fields also checks that the
    // other reader reports it as missing and does not borrow a value.
    for (const auto& c : cases) {
        EXPECT_EQ(parse_version_code(c.dump), c.code) << c.dump;
        EXPECT_EQ(parse_version_name(c.dump), c.name) << c.dump;
    }
}

TEST(Sdk, WholeNumbersOnly) {
    // White space around the number and a sign are accepted. The reader checks the form and not
    // whether the level makes sense, which is why -1 comes back as it is.
    const std::pair<std::string, long long> good[] = {
        {"30\n", 30}, {"  33  ", 33}, {"+29", 29}, {"-1", -1}, {"0", 0}};
    for (const auto& [text, value] : good) EXPECT_EQ(parse_sdk(text), value) << text;
    // Text after the digits refuses the whole value, so "30.0" does not become 30 and "0x1e" does
    // not become 0. The row of nines is larger than a long long holds and must be refused, not
    // wrapped or clamped. The last entry has digits outside ASCII.
    for (const std::string bad :
         {"", "\n", "thirty", "3 0", "30.0", "0x1e", "-", "99999999999999999999", "٣٠"}) {
        try {
            parse_sdk(bad);
            // Records the failure and lets the loop go on, so that one run shows all texts that
            // were wrongly accepted.
            ADD_FAILURE() << "accepted: " << bad;
        } catch (const CheckError& e) {
            // Reaching this handler already proves the error type; the message must also name the
            // SDK, so that a reader can tell which value was bad.
            EXPECT_NE(std::string(e.what()).find("SDK"), std::string::npos) << e.what();
        }
    }
}

TEST(CloudFlag, NameFollowedByTrueWithWordBoundaries) {
    // Letters, digits and the underscore on either side of the match spoil it, while a hyphen,
    // comma, bracket or the end of the text does not. The name and "true" are matched with their
    // case and without blanks between them. In "my_profile_valid=true profile_valid=true" the
    // first hit is spoiled, and the search has to go on to the second instead of giving up.
    const std::pair<std::string, bool> cases[] = {
        {"Result: Bundle[{profile_valid=true, identity_matches=false}]", true},
        {"profile_valid=true", true},
        {"x=1,profile_valid=true,y=2", true},
        {"-profile_valid=true-", true},
        {"my_profile_valid=true", false},
        {"myprofile_valid=true", false},
        {"1profile_valid=true", false},
        {"profile_valid=trueish", false},
        {"profile_valid=true1", false},
        {"profile_valid=true_", false},
        {"profile_valid=false", false},
        {"profile_valid= true", false},
        {"Profile_valid=true", false},
        {"profile_valid=TRUE", false},
        {"my_profile_valid=true profile_valid=true", true},
        {"", false},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(cloud_flag(text, "profile_valid"), expected) << text;
}

TEST(Ports, StarMatchesAnyRunButASlash) {
    // The star is the one special character: "?" and "[b]" stand for themselves, unlike in shell
    // patterns, and a leading dot is matched by the star too. A star may match nothing. In "a*b*c"
    // against "a-b-b-c" one star has to run past a "b" for the rest to fit.
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"cu.usbmodem*", "cu.usbmodem1101", true},
        {"cu.usbmodem*", "cu.usbmodem", true},
        {"cu.usbmodem*", "cu.usbserial-1", false},
        {"a*c", "abbbc", true},
        {"a*c", "ab/c", false},
        {"*", ".hidden", true},
        {"a*b*c", "a-b-b-c", true},
        {"a?c", "abc", false},
        {"a[b]c", "abc", false},
        {"a[b]c", "a[b]c", true},
    };
    for (const auto& [pattern, name, expected] : cases)
        EXPECT_EQ(star_match(pattern, name), expected) << pattern << " ~ " << name;
}

TEST(Ports, MatchingPathsAreSortedByCodePoints) {
    test::TempDir dir;
    const std::string d = dir.path().string();
    for (const char* name : {"cu.usbserial-0001", "cu.usbmodem1101", "cu.usbmodem2", "cu.usbmodema",
                             "cu.usbmodemZ", "cu.usbmodemé", "cu.Bluetooth"})
        test::write_file(dir.path() / name, "");
    // A match one level further down: it must stay out of the result, because a star does not
    // cross a slash and folders are not searched in depth.
    std::filesystem::create_directories(dir.path() / "nested" / "cu.usbmodem9");

    // cu.usbmodem1101 fits two of the patterns but may be returned once. The last pattern points
    // into a folder that does not exist, which adds nothing and raises no error.
    const auto found = matching_paths({d + "/cu.usbserial*", d + "/cu.usbmodem*",
                                       d + "/cu.usbmodem1*", d + "/absent/cu.usbmodem*"});
    // The order comes from the whole path and not from the order of the patterns: the serial
    // port's pattern is given first, yet its path is last. By code point "1" comes before "2",
    // then "Z", "a" and "é"; a sort that followed the locale could put "a" before "Z".
    const std::vector<std::string> expected = {d + "/cu.usbmodem1101", d + "/cu.usbmodem2",
                                               d + "/cu.usbmodemZ",    d + "/cu.usbmodema",
                                               d + "/cu.usbmodemé",    d + "/cu.usbserial-0001"};
    EXPECT_EQ(found, expected);
}

}  // namespace
}  // namespace brisolt
