// The release subsystem against the lab relay over real TLS: the download guards, the manifest,
// the proof of archive and APK (with the real JVM verifier, or a stand-in where the JVM is not
// the point), and the backend's release check as a process.
#include "backend/release/release.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <thread>

#include "backend/core/digest.h"
#include "backend/core/errors.h"
#include "backend/core/run.h"
#include "backend/core/settings.h"
#include "tests/support/build_paths.h"
#include "tests/support/relay.h"

namespace brisolt {
namespace {

using namespace test;

// Starts with a slash because it doubles as the path of the URL. Tests that write the served file
// drop that first character.
const std::string kBlobPath = std::string(kReleasesPath) + "blob.bin";
std::string blob_url() {
    return "https://" + settings::HOST + kBlobPath;
}

// The folder that holds the backend executable serves as the bundle root: the tests that need the
// real JVM expect assets/jre and assets/verifier below it.
fs::path built_root() {
    return fs::path(BRISOLT_BACKEND_EXE).parent_path();
}

// The failure's text, marked by kind; "" when `f` succeeds.
template <class F>
std::string failure(F f) {
    // The prefix lets an expected string check the kind of exception as well as its text; a
    // CheckError stays unmarked. Handlers are tried in order, so std::exception must stay last or
    // it would also take the more specific types derived from it.
    try {
        f();
        return "";
    } catch (const DeviceCommandError& e) {
        return std::string("device: ") + e.what();
    } catch (const CheckError& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("ordinary: ") + e.what();
    }
}

std::string pattern(size_t n) {
    std::string s(n, '\0');
    // The letters repeat every 26 bytes, so index 25 is 'z' and index 26 is 'a' again. The content
    // depends on the length alone, so a body can be rebuilt for comparison.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
}

// Flips the last hexadecimal digit.
std::string one_off(std::string hex) {
    // The result has the same length and always differs from the input: "…0" becomes "…1", and any
    // other last digit becomes "0". The string must not be empty, since back() needs a character.
    hex.back() = hex.back() == '0' ? '1' : '0';
    return hex;
}

// Shared setup for the release tests. A test publishes files below served_, calls start() to put a
// relay in front of them, and then lets a Backend talk to that relay through BRISOLT_CONNECT_TO.
class ReleaseTest : public ::testing::Test {
  protected:
    // May be called repeatedly in one test. The new relay is built before the assignment destroys
    // the previous one, and the variable is then overwritten to lead to the new relay. Callers
    // that loop over faults rely on each relay having its own request log.
    void start(const std::vector<std::string>& faults = {}, const std::string& cert = "relay") {
        relay_ = std::make_unique<Relay>(RelayOptions{served_.path(), faults, cert});
        ::setenv("BRISOLT_CONNECT_TO", relay_->connect_to().c_str(), 1);
    }
    // The variable belongs to the whole process, so it would otherwise still name this test's
    // relay when the next test runs.
    void TearDown() override { ::unsetenv("BRISOLT_CONNECT_TO"); }

    // Serves the default release, or `archive` with the manifest that names it.
    Json publish_release(const std::string& archive, const ApkSpec& apk_spec = {}) {
        // The manifest describes the APK built from apk_spec, while the archive comes from the
        // caller. Both must use the same spec, and signed_apk must give the same bytes for it each
        // time, or the digests will not agree.
        Json m = release_manifest(archive, signed_apk(apk_spec), apk_spec);
        publish(served_.path(), m, archive);
        return m;
    }
    std::string default_archive() { return zip_archive({{"companion.apk", signed_apk().bytes}}); }

    // Members are destroyed in reverse order, so relay_ goes first, before the folder it was told
    // to serve from.
    TempDir served_{"brisolt-served-"};
    TempDir work_{"brisolt-work-"};
    std::unique_ptr<Relay> relay_;
};

TEST_F(ReleaseTest, NetworkFaultsEndTheDownloadWithTheirMessage) {
    // The leading slash has to go: joining a filesystem path with an absolute one discards the
    // left side, and the file would land outside served_.
    write_file(served_.path() / kBlobPath.substr(1), pattern(2000));
    struct Case {
        std::vector<std::string> faults;
        std::string cert;
        // Largest body accepted, in bytes. The served file has 2000, so 1999 is too small by
        // exactly one.
        long long limit;
        std::string expected;  // the whole text, or its start when it ends in "..."
    };
    // Size is tested from three sides: an announced length of 20000000 above a limit of 16777216,
    // a 2000-byte body with no announced length against 1999, and the same body served plainly
    // against 1999. Without a length, the excess can show only as the bytes are counted.
    const std::vector<Case> cases = {
        {{}, "rogue", 65536, "ordinary: Download failed: SSL certificate problem..."},
        {{}, "wrong-host", 65536, "ordinary: Download failed: SSL: no alternative certificate..."},
        {{kBlobPath + "=redirect"}, "relay", 65536, "Unexpected download redirect"},
        {{kBlobPath + "=short:1000"}, "relay", 65536, "Incomplete download"},
        {{kBlobPath + "=length:20000000"}, "relay", 16777216, "Download too large"},
        {{kBlobPath + "=nolength"}, "relay", 1999, "Download too large"},
        {{}, "relay", 1999, "Download too large"},
        {{kBlobPath + "=status:404"}, "relay", 65536, "ordinary: Download failed: HTTP status 404"},
        {{kBlobPath + "=status:500"}, "relay", 65536, "ordinary: Download failed: HTTP status 500"},
    };
    for (const auto& c : cases) {
        start(c.faults, c.cert);
        Backend backend(built_root());
        // All cases share this path, which works because each one must leave it absent; a leftover
        // file would also make the check in the following cases fail.
        const fs::path destination = work_.path() / "saved";
        std::string got = failure([&] { fetch(backend, blob_url(), c.limit, destination); });
        // A trailing "..." turns the comparison into a prefix match. Taking 3 from the size
        // removes the dots themselves, so the part of the message that comes from a library may
        // vary after that point.
        if (c.expected.ends_with("..."))
            EXPECT_TRUE(got.starts_with(c.expected.substr(0, c.expected.size() - 3))) << got;
        else
            EXPECT_EQ(got, c.expected) << c.cert << " " << (c.faults.empty() ? "" : c.faults[0]);
        EXPECT_FALSE(fs::exists(destination)) << "a failed download left its file";
        if (c.expected == "Unexpected download redirect") {  // the target is never requested
            EXPECT_EQ(relay_->requests(), std::vector<std::string>{"GET " + kBlobPath});
        }
    }
    // Addresses outside https are refused by the client itself.
    std::string got = failure([&] {
        Backend backend(built_root());
        fetch(backend, "http://" + settings::HOST + kBlobPath, 65536);
    });
    EXPECT_TRUE(got.starts_with("ordinary: Download failed:")) << got;
}

TEST_F(ReleaseTest, CompleteBodiesAreReturnedAndSavedOnlyWithADestination) {
    // The fetches below pass 70000 as the limit, exactly the body's length, so the limit is
    // inclusive.
    const std::string body = pattern(70000);
    write_file(served_.path() / kBlobPath.substr(1), body);
    // No length announced, a slow drip, and the plain answer: all complete.
    for (const std::vector<std::string>& faults :
         {std::vector<std::string>{kBlobPath + "=nolength"}, {kBlobPath + "=drip:1"}, {}}) {
        start(faults);
        Backend backend(built_root());
        // This call has to come before the one with a destination: progress must still be 0 on the
        // fresh Backend, and the second call moves it.
        EXPECT_EQ(fetch(backend, blob_url(), 70000), body);
        EXPECT_EQ(backend.snapshot()["progress"], 0) << "progress moved without a destination";

        const fs::path destination = work_.path() / "saved";
        EXPECT_EQ(fetch(backend, blob_url(), 70000, destination), body);
        EXPECT_EQ(read_file(destination), body);
        // A completed download accounts for 70 of the progress scale; verification moves it on to
        // 75, as the tests of verified_apk expect.
        EXPECT_EQ(backend.snapshot()["progress"], 70);
        // Without this, the file of one pass would still be there in the next, and reading it back
        // would not prove that the new download wrote it.
        fs::remove(destination);

        // One plain GET: no compression, no cookies or credentials, the connection closed.
        Json headers = relay_->request_headers().back();
        EXPECT_EQ(headers["User-Agent"], "Brisolt-USB/0.1");
        EXPECT_EQ(headers["Accept-Encoding"], "identity");
        EXPECT_EQ(headers["Connection"], "close");
        EXPECT_EQ(headers["Host"], settings::HOST);
        for (const char* absent : {"Cookie", "Authorization", "Proxy-Authorization"})
            EXPECT_FALSE(headers.contains(absent)) << absent;
    }
}

TEST_F(ReleaseTest, ReleaseReadsAndValidatesTheManifest) {
    Json m = publish_release(default_archive());
    start();
    Backend backend(built_root());
    EXPECT_EQ(release(backend), m);
    // The whole log is compared, so a second request, such as a retry or an early fetch of the
    // archive, would fail here.
    EXPECT_EQ(relay_->requests(), std::vector<std::string>{std::string("GET ") + kManifestPath});

    struct Case {
        std::string text;
        std::string expected;
    };
    // Starts from the valid manifest and spoils two members at once; a single message is expected
    // for the pair.
    Json unsupported = m;
    unsupported["v"] = 2;
    unsupported["version_code"] = 0;
    // The last text is 65535 letters plus two quotes, 65537 bytes, one more than 65536. It is
    // well-formed JSON but no object, so getting the size message shows that the length is judged
    // before the content.
    const std::vector<Case> cases = {
        {to_json(unsupported), "Unsupported update metadata"},
        {"{\"v\": 1", "ordinary: Release manifest: Invalid JSON..."},
        {"[1, 2]", "ordinary: The release manifest is not a JSON object"},
        {"\"" + std::string(65535, 'x') + "\"", "Download too large"},  // 65537 bytes
    };
    for (const auto& c : cases) {
        // The relay keeps running while its manifest is replaced, and the same Backend is used
        // throughout, so each call to release must fetch the text again instead of reusing an
        // earlier one.
        publish_manifest_text(served_.path(), c.text);
        std::string got = failure([&] { release(backend); });
        if (c.expected.ends_with("..."))
            EXPECT_TRUE(got.starts_with(c.expected.substr(0, c.expected.size() - 3))) << got;
        else
            EXPECT_EQ(got, c.expected);
    }
}

// The archive with the recorded size of its one entry set to `size` in both of its headers.
std::string with_recorded_size(std::string zip, uint32_t size) {
    // Writes the size as four bytes, lowest first, as ZIP stores numbers: 0x00012345 becomes 45 23
    // 01 00. It changes the function's own copy, so the caller's archive stays intact.
    auto put = [&](size_t at) {
        for (int i = 0; i < 4; ++i) zip[at + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
    };
    // The uncompressed size lies 22 bytes into a local file header and 24 bytes into a central
    // directory header. Each find takes the first match, which is why the archive may hold just
    // one entry.
    put(zip.find("PK\x03\x04") + 22);
    put(zip.find("PK\x01\x02") + 24);
    return zip;
}

// Each case breaks one property of archive or manifest and expects the message for it, along with
// the phase the page would be showing at that moment.
TEST_F(ReleaseTest, ArchiveProofRefusesAnythingButTheAnnouncedApk) {
    const SignedApk& apk = signed_apk();
    const std::string good = default_archive();
    std::string damaged = good;
    // The first match is the name in the local header. Skipping its 13 characters and 500 more
    // bytes lands in the entry's data, and XOR with a non-zero value is certain to change the
    // byte.
    damaged[damaged.find("companion.apk") + 13 + 500] ^= 0x55;  // inside the deflated data
    // Two entries, the second renamed in both of its headers to the first one's name.
    std::string twice = zip_archive({{"companion.apk", apk.bytes}, {"companion.apl", "x"}});
    // Index 12 is the last letter of the 13-character name. Once it is changed, the name no longer
    // matches at that position, so searching again from the same place moves forward and the loop
    // ends after the last occurrence.
    for (size_t at = twice.find("companion.apl"); at != std::string::npos;
         at = twice.find("companion.apl", at))
        twice[at + 12] = 'k';

    struct Case {
        const char* what;
        std::string archive;
        // Applied on top of a manifest that describes the archive correctly, so the members named
        // here are the ones that lie.
        Json changes;  // members replaced in the manifest
        std::string expected;
        // Tells how far the proof got: a wrong address, length or archive digest stops it in
        // "downloading", while anything about the archive's contents is found in "verifying".
        std::string phase;
    };
    // In "data longer than recorded", headers and manifest agree on a size 100 bytes too small, so
    // the size comparison passes and extraction has to notice the excess. An artifact_bytes one
    // too high lets the body through to the digest check; one too low makes it exceed the download
    // limit.
    const std::vector<Case> cases = {
        {"two entries", zip_archive({{"companion.apk", apk.bytes}, {"notes.txt", "x"}}),
         Json::object(), "Unexpected archive contents", "verifying"},
        {"a folder", zip_archive({{"assets/", ""}, {"companion.apk", apk.bytes}}), Json::object(),
         "Unexpected archive contents", "verifying"},
        {"a folder named like the APK", zip_archive({{"companion.apk/", ""}}), Json::object(),
         "Unexpected archive contents", "verifying"},
        {"nested", zip_archive({{"app/companion.apk", apk.bytes}}), Json::object(),
         "Unexpected archive contents", "verifying"},
        {"other case", zip_archive({{"Companion.apk", apk.bytes}}), Json::object(),
         "Unexpected archive contents", "verifying"},
        {"recorded size differs",
         good,
         {{"apk_bytes", apk.bytes.size() + 1}},
         "APK size mismatch",
         "verifying"},
        {"damaged entry", damaged, Json::object(),
         "ordinary: The archive entry companion.apk is damaged: ...", "verifying"},
        {"data longer than recorded",
         with_recorded_size(good, static_cast<uint32_t>(apk.bytes.size() - 100)),
         {{"apk_bytes", apk.bytes.size() - 100}},
         "ordinary: The archive entry companion.apk is damaged: ...",
         "verifying"},
        {"APK digest one off",
         good,
         {{"apk_sha256", one_off(sha256_hex(apk.bytes))}},
         "APK fingerprint mismatch",
         "verifying"},
        {"archive digest one off",
         good,
         {{"artifact_sha256", one_off(sha256_hex(good))}},
         "Archive fingerprint mismatch",
         "downloading"},
        {"body one byte short",
         good,
         {{"artifact_bytes", good.size() + 1}},
         "Archive fingerprint mismatch",
         "downloading"},
        {"body one byte long",
         good,
         {{"artifact_bytes", good.size() - 1}},
         "Download too large",
         "downloading"},
        // libzip refuses the second name as it opens the archive.
        {"the same name twice", twice, Json::object(), "Unexpected archive contents", "verifying"},
        {"bytes before the entry, offsets fixed", with_bytes_before(good, "MZ" + pattern(510)),
         Json::object(), "Unexpected archive contents", "verifying"},
        {"not a ZIP archive", pattern(3000), Json::object(),
         "ordinary: The companion archive is not a valid ZIP archive...", "verifying"},
        {"address outside releases",
         good,
         {{"artifact_url", "https://" + settings::HOST + "/zavevuri-demo/updates/c.zip"}},
         "Download address not allowed",
         "downloading"},
    };
    start();
    for (const auto& c : cases) {
        // The digest and size are computed from the broken archive itself. Otherwise nearly every
        // case would stop at the archive fingerprint and never reach the check it is meant for.
        Json m = release_manifest(c.archive, apk, ApkSpec{});
        for (const auto& [key, value] : c.changes.items()) m[key] = value;
        publish(served_.path(), m, c.archive);
        Backend backend(built_root());
        TempDir folder("brisolt-usb-");
        // The manifest is handed over directly, without passing through release(), so verified_apk
        // itself has to refuse the altered members, the address included.
        std::string got = failure([&] { verified_apk(backend, m, folder.path()); });
        if (c.expected.ends_with("..."))
            EXPECT_TRUE(got.starts_with(c.expected.substr(0, c.expected.size() - 3)))
                << c.what << ": " << got;
        else
            EXPECT_EQ(got, c.expected) << c.what;
        EXPECT_EQ(backend.snapshot()["phase"], c.phase) << c.what;
        // These refusals come before an APK is left in the folder. A refusal based on the
        // verifier's report does leave it there, and later tests inspect that file.
        EXPECT_FALSE(fs::exists(folder.path() / "companion.apk")) << c.what;
    }
}

// A bundle whose Java runtime is a script: it records its arguments and prints a given output.
class FakeVerifier {
  public:
    FakeVerifier() {
        // The script finds its files beside itself through $0, so it depends on neither the
        // working directory nor the environment. It writes one argument per line, replacing the
        // record of the previous run, and then plays back the prepared stdout, stderr and exit
        // status.
        write_file(root_.path() / "assets/jre/bin/java",
                   "#!/bin/sh\n"
                   "here=$(dirname \"$0\")\n"
                   "printf '%s\\n' \"$@\" > \"$here/args\"\n"
                   "cat \"$here/stdout\"\n"
                   "cat \"$here/stderr\" >&2\n"
                   "exit $(cat \"$here/status\")\n",
                   fs::perms(0755));
        // Creates the three files the script reads, so that it can run, silent and successful,
        // even before a test prepares an answer.
        say("", "", 0);
    }
    // Takes effect at the next run, because the script reads the files each time. Three separate
    // files are written, so call it between runs and not during one.
    void say(const std::string& out, const std::string& err, int status) {
        write_file(bin() / "stdout", out);
        write_file(bin() / "stderr", err);
        write_file(bin() / "status", std::to_string(status));
    }
    fs::path root() const { return root_.path(); }
    std::string args() const { return read_file(bin() / "args"); }

  private:
    fs::path bin() const { return root_.path() / "assets/jre/bin"; }
    TempDir root_{"brisolt-fakejre-"};
};

// Uses the scripted runtime to give verified_apk reports a real verifier would hardly produce,
// then checks which differences from the manifest are refused and in what order.
TEST_F(ReleaseTest, VerifierObjectMustMatchTheManifestAndBeVerified) {
    Json m = publish_release(default_archive());
    start();
    FakeVerifier verifier;
    const Json base = Json::parse(R"({"package": "fr.velmor.skyvane.alerts", "version_code": 205,
        "version_name": "2.0.5", "certificate_sha256": ")" +
                                  settings::SIGNER + R"(", "verified": true, "min_sdk": 26})");
    struct Case {
        const char* what;
        Json changes;  // a null member is removed
        std::string expected;
    };
    // "205" as text is refused although the number matches, and "true" as text does not count as
    // verified, so types matter too. With a foreign package and a bad signature together, the
    // package is reported: metadata is compared before the verified flag. min_sdk may be absent.
    const std::vector<Case> cases = {
        {"as announced", Json::object(), ""},
        {"no min_sdk", {{"min_sdk", nullptr}}, ""},
        {"text version code",
         {{"version_code", "205"}},
         "Signed APK metadata mismatch: version_code"},
        {"foreign package, bad signature",
         {{"package", "com.example.other"}, {"verified", false}},
         "Signed APK metadata mismatch: package"},
        {"other version name",
         {{"version_name", "2.0.6"}},
         "Signed APK metadata mismatch: version_name"},
        {"other signer",
         {{"certificate_sha256", std::string(64, 'b')}},
         "Signed APK metadata mismatch: certificate_sha256"},
        {"not verified", {{"verified", false}}, "APK signature invalid"},
        {"verified as text", {{"verified", "true"}}, "APK signature invalid"},
        {"no version_name",
         {{"version_name", nullptr}},
         "ordinary: The APK verifier's output has no version_name"},
    };
    for (const auto& c : cases) {
        // Works on a copy, so that a change or removal in one case does not carry over to the
        // next.
        Json object = base;
        for (const auto& [key, value] : c.changes.items())
            if (value.is_null())
                object.erase(key);
            else
                object[key] = value;
        verifier.say(to_json(object) + "\n", "", 0);
        Backend backend(verifier.root());
        TempDir folder("brisolt-usb-");
        VerifiedApk result;
        std::string got = failure([&] { result = verified_apk(backend, m, folder.path()); });
        EXPECT_EQ(got, c.expected) << c.what;
        // On failure the assignment to result never happened, so the checks below apply to the
        // successful cases alone.
        if (!c.expected.empty()) continue;
        EXPECT_EQ(result.verifier, object) << c.what;
        EXPECT_EQ(result.apk, folder.path() / "companion.apk");
        EXPECT_EQ(read_file(result.apk), signed_apk().bytes);
        // The downloaded archive stays in the folder next to the extracted APK, byte for byte as
        // served.
        EXPECT_EQ(read_file(folder.path() / "companion.zip"),
                  read_file(served_.path() / "zavevuri-demo/releases/companion-205.zip"));
        EXPECT_EQ(backend.snapshot()["phase"], "verifying");
        EXPECT_EQ(backend.snapshot()["progress"], 75);
        const fs::path assets = verifier.root() / "assets";
        // Checks the exact command line: a class path made of the verifier folder and
        // apksigner.jar joined by a colon, then the class InspectApk, then the extracted file. An
        // added or reordered argument fails here.
        EXPECT_EQ(verifier.args(), "-cp\n" + (assets / "verifier").string() + ":" +
                                       (assets / "verifier/apksigner.jar").string() +
                                       "\nInspectApk\n" + result.apk.string() + "\n");
    }

    // The verifier's own failures.
    struct Failure {
        std::string out, err;
        int status;
        std::string expected;
    };
    // A non-zero exit surfaces as a DeviceCommandError with a French text for the user, chosen by
    // what stderr contains: SecurityException has its own message. With exit status 0, the output
    // itself is judged, and unusable output is an ordinary error.
    const std::vector<Failure> failures = {
        {"", "java.lang.SecurityException: no\n", 1,
         "device: Android a refusé l’ouverture de cet écran. Mettez ZAVevuri et l’utilitaire à "
         "jour."},
        {"Cannot inspect x\n", "", 3,
         "device: La commande USB a échoué. Vérifiez la connexion de l’appareil puis réessayez."},
        {"not json\n", "", 0, "ordinary: The APK verifier's output: Invalid JSON..."},
        {"[]\n", "", 0, "ordinary: The APK verifier's output is not a JSON object"},
    };
    for (const auto& f : failures) {
        verifier.say(f.out, f.err, f.status);
        Backend backend(verifier.root());
        TempDir folder("brisolt-usb-");
        // The archive is still the good one published at the start, so the proof passes up to the
        // verifier and each failure comes from its answer.
        std::string got = failure([&] { verified_apk(backend, m, folder.path()); });
        if (f.expected.ends_with("..."))
            EXPECT_TRUE(got.starts_with(f.expected.substr(0, f.expected.size() - 3))) << got;
        else
            EXPECT_EQ(got, f.expected);
    }
}

TEST_F(ReleaseTest, RealVerifierProvesSignerSignatureAndMetadata) {
    start();
    Backend backend(built_root());
    {
        // Non-ASCII in the version name travels escaped and still matches.
        ApkSpec apk_spec{.version_code = 206, .version_name = "2.0.6-β"};
        // The file name comes from the manifest helper, so this release with version code 206 is
        // published and fetched without the test naming its archive.
        Json m =
            publish_release(zip_archive({{"companion.apk", signed_apk(apk_spec).bytes}}), apk_spec);
        TempDir folder("brisolt-usb-");
        VerifiedApk result = verified_apk(backend, m, folder.path());
        EXPECT_EQ(to_json(result.verifier),
                  R"({"package": "fr.velmor.skyvane.alerts", "version_code": 206, )"
                  R"("version_name": "2.0.6-\u03b2", "certificate_sha256": ")" +
                      settings::SIGNER + R"(", "verified": true, "min_sdk": 26})");
    }
    {
        // Validly signed, by another key: the manifest announces SIGNER.
        ApkSpec apk_spec{.key = "apk-signer-other"};
        Json m =
            publish_release(zip_archive({{"companion.apk", signed_apk(apk_spec).bytes}}), apk_spec);
        // publish_release wrote the other key's certificate into the manifest, since that is what
        // signed the APK. Without this line both sides would agree and nothing would be refused.
        // The copy on the relay stays unchanged, which has no effect because m is passed directly.
        m["certificate_sha256"] = settings::SIGNER;
        TempDir folder("brisolt-usb-");
        EXPECT_EQ(failure([&] { verified_apk(backend, m, folder.path()); }),
                  "Signed APK metadata mismatch: certificate_sha256");
        // The verifier saw a valid signature from that key.
        Json seen = parse_json(run({(built_root() / "assets/jre/bin/java").string(), "-cp",
                                    (built_root() / "assets/verifier").string() + ":" +
                                        (built_root() / "assets/verifier/apksigner.jar").string(),
                                    "InspectApk", (folder.path() / "companion.apk").string()}));
        EXPECT_EQ(seen["verified"], true);
        EXPECT_EQ(seen["certificate_sha256"], signed_apk(apk_spec).certificate_sha256);
    }
    {
        // One byte of the signed content changed: the digest matches the manifest, but the
        // signature no longer verifies.
        ApkSpec apk_spec{.payload = 4096};
        std::string tampered = signed_apk(apk_spec).bytes;
        // The name has 18 characters, so this reaches about 1000 bytes into the entry of the
        // 4096-byte payload, well before its end. Flipping one bit leaves the ZIP structure alone.
        tampered[tampered.find("assets/payload.bin") + 18 + 1000] ^= 0x01;
        Json m = release_manifest(zip_archive({{"companion.apk", tampered}}),
                                  SignedApk{tampered, settings::SIGNER}, apk_spec);
        // The archive is built a second time here, so zip_archive must give identical bytes for
        // identical input, or the digest in the manifest would not match what is served.
        publish(served_.path(), m, zip_archive({{"companion.apk", tampered}}));
        // Reading the manifest back through release() shows that it is acceptable in itself, which
        // leaves the APK as the reason for the refusal.
        m = release(backend);
        TempDir folder("brisolt-usb-");
        EXPECT_EQ(failure([&] { verified_apk(backend, m, folder.path()); }),
                  "APK signature invalid");
    }
}

// An APK signed with the v1 scheme alone, with bytes put in front of its first entry and its
// offsets fixed: the v1 signature covers the entries only, so it still verifies ("Janus").
TEST_F(ReleaseTest, AnApkWithBytesBeforeItsFirstEntryIsRefused) {
    const ApkSpec apk_spec{.v1_only = true};
    const SignedApk& apk = signed_apk(apk_spec);
    // The explicit length of 8 keeps the zero byte that ends the DEX magic; without it the string
    // would stop before that byte. With the pattern, 4008 bytes precede the first entry. ZIP
    // readers start from the end of the file, so it still opens as an APK.
    const std::string janus =
        with_bytes_before(apk.bytes, std::string("dex\n035\0", 8) + pattern(4000));
    start();
    Backend backend(built_root());

    // The untouched APK passes.
    Json m = publish_release(zip_archive({{"companion.apk", apk.bytes}}), apk_spec);
    TempDir plain("brisolt-usb-");
    // Shows that the v1 scheme alone is no reason for refusal, so the failure below can be put
    // down to the added bytes.
    EXPECT_EQ(failure([&] { verified_apk(backend, m, plain.path()); }), "");

    const std::string archive = zip_archive({{"companion.apk", janus}});
    // The manifest carries the size and digest of the altered APK, so those checks pass and the
    // refusal must come from a later one.
    m = release_manifest(archive, SignedApk{janus, apk.certificate_sha256}, apk_spec);
    publish(served_.path(), m, archive);
    TempDir folder("brisolt-usb-");
    EXPECT_EQ(failure([&] { verified_apk(backend, m, folder.path()); }), "APK signature invalid");
    // The verifier alone finds the signature valid.
    Json seen = parse_json(run({(built_root() / "assets/jre/bin/java").string(), "-cp",
                                (built_root() / "assets/verifier").string() + ":" +
                                    (built_root() / "assets/verifier/apksigner.jar").string(),
                                "InspectApk", (folder.path() / "companion.apk").string()},
                               {.timeout = std::chrono::seconds(60)}));
    // Since the verifier reports true here, the refusal above has to come from a check that
    // verified_apk makes in addition to the verifier's answer.
    EXPECT_EQ(seen["verified"], true);
}

TEST(InspectApk, ReportsWhatItCouldInspectAndRefusesWhatIsNoApk) {
    const fs::path root = built_root();
    // Returns the verifier's stdout; a non-zero exit arrives as a DeviceCommandError, which the
    // last part of this test catches.
    auto inspect = [&](const fs::path& file) {
        return run({(root / "assets/jre/bin/java").string(), "-cp",
                    (root / "assets/verifier").string() + ":" +
                        (root / "assets/verifier/apksigner.jar").string(),
                    "InspectApk", file.string()},
                   {.timeout = std::chrono::seconds(60)});
    };
    TempDir work("brisolt-inspect-");

    // A certificate whose SHA-256 begins with a 00 byte keeps all 64 digits.
    const SignedApk& zero = signed_apk(ApkSpec{.key = "apk-signer-leading-zero"});
    // A precondition of the test: if the key were replaced by one whose digest does not begin with
    // 00, the comparison below would no longer prove anything about leading zeros, so the test
    // stops.
    ASSERT_TRUE(zero.certificate_sha256.starts_with("00"));
    write_file(work.path() / "zero.apk", zero.bytes);
    // The complete line is compared, which fixes the order of the members, the spacing and the
    // final newline as well as the values.
    EXPECT_EQ(inspect(work.path() / "zero.apk"),
              R"({"package": "fr.velmor.skyvane.alerts", "version_code": 205, )"
              R"("version_name": "2.0.5", "certificate_sha256": ")" +
                  zero.certificate_sha256 + R"(", "verified": true, "min_sdk": 26})" + "\n");

    // Unsigned: inspected, not verified, no certificate; exit status 0.
    write_file(work.path() / "unsigned.apk",
               signed_apk(ApkSpec{.min_sdk = 21, .sign = false}).bytes);
    Json unsigned_apk = parse_json(inspect(work.path() / "unsigned.apk"));
    EXPECT_EQ(unsigned_apk["verified"], false);
    EXPECT_EQ(unsigned_apk["certificate_sha256"], nullptr);
    EXPECT_EQ(unsigned_apk["min_sdk"], 21);

    // Not an APK: a non-zero exit and one line naming the file.
    write_file(work.path() / "not-an-apk", "just text\n");
    try {
        inspect(work.path() / "not-an-apk");
        // Reached only when inspect returns normally. An exception of another type is not caught
        // here and fails the test by itself.
        ADD_FAILURE() << "a text file was inspected";
    } catch (const DeviceCommandError& e) {
        // The first newline must also be the last character, so there is exactly one line: in
        // "ab\n" both sides are 2. For empty details both sides would be the largest size_t value
        // and compare equal; the next check rules that case out.
        EXPECT_EQ(e.details.find('\n'), e.details.size() - 1) << e.details;
        EXPECT_NE(e.details.find("not-an-apk"), std::string::npos) << e.details;
    }
}

TEST_F(ReleaseTest, PageSeesDownloadingThenVerifying) {
    // A slow archive, so that the page's view is sampled while it arrives.
    Json m = publish_release(default_archive());
    start({std::string(kReleasesPath) + "companion-205.zip=drip:2"});
    FakeVerifier verifier;
    // Built from the manifest itself, so the report always agrees with it and the run reaches its
    // end.
    Json object = {{"package", m["package"]},
                   {"version_code", m["version_code"]},
                   {"version_name", m["version_name"]},
                   {"certificate_sha256", m["certificate_sha256"]},
                   {"verified", true}};
    verifier.say(to_json(object), "", 0);
    Backend backend(verifier.root());
    // Gives the Backend a state that differs from the download's views, so samples taken before
    // verified_apk makes its first update can be told apart.
    backend.update({{"phase", "ready"}, {"progress", 100}});
    TempDir folder("brisolt-usb-");
    std::atomic<bool> done{false};
    // Filled by the sampling thread alone until join() returns, and used by the main thread after
    // that, so it needs no lock.
    std::vector<std::pair<std::string, int>> seen;
    std::thread page([&] {
        while (!done) {
            Json s = backend.snapshot();
            std::pair<std::string, int> view{s["phase"], s["progress"]};
            // Records a view only when it differs from the previous one; otherwise the fast loop
            // would fill the list with repeats.
            if (seen.empty() || seen.back() != view) seen.push_back(view);
            std::this_thread::yield();
        }
    });
    verified_apk(backend, m, folder.path());
    // Must precede join(): the sampling loop ends when it sees the flag, and joining first would
    // wait forever.
    done = true;
    page.join();
    // The sampler may have stopped before it saw the last update: the state it ends in counts.
    Json end = backend.snapshot();
    std::pair<std::string, int> last_view{end["phase"], end["progress"]};
    if (seen.empty() || seen.back() != last_view) seen.push_back(last_view);

    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), (std::pair<std::string, int>{"verifying", 75}));
    int last = 0;
    bool downloading = true;
    // Once a "verifying" view appears, the flag stays false and a later "downloading" view fails
    // the comparison. While downloading, progress may not fall or pass 70. A view of "downloading"
    // with the old 100 would therefore fail, so phase and progress have to change together.
    for (const auto& [phase, progress] : seen) {
        if (phase == "ready") {
            EXPECT_EQ(progress, 100);  // before the first update
            continue;
        }
        if (phase == "verifying") downloading = false;
        EXPECT_EQ(phase, downloading ? "downloading" : "verifying");
        if (downloading) {
            EXPECT_GE(progress, last);
            EXPECT_LE(progress, 70);
            last = progress;
        }
    }
}

// Runs the real executable with --check-release and judges it as a caller would: by exit status,
// stdout, stderr and what it leaves on disk.
TEST_F(ReleaseTest, CheckReleaseProvesTheReleaseEndToEnd) {
    const std::string archive = default_archive();
    Json m = publish_release(archive);
    TempDir tmp("brisolt-tmp-");
    // Starts a fresh relay with the given certificate and returns the finished process for its
    // output to be examined. The common demands, ending within 60 seconds and leaving no temporary
    // folder, are checked here for every run.
    auto check = [&](const std::string& cert) {
        start({}, cert);
        auto env = relay_->env();
        // Points the backend's temporary files to a folder that starts empty, so anything left
        // behind can be seen after the process has ended.
        env["TMPDIR"] = tmp.path().string();
        // Proxies from the environment do not apply.
        env["https_proxy"] = env["HTTPS_PROXY"] = env["ALL_PROXY"] = "http://127.0.0.1:9";
        auto p = std::make_unique<Process>(
            std::vector<std::string>{BRISOLT_BACKEND_EXE, "--check-release"}, env);
        EXPECT_TRUE(p->wait(60s).exited);
        EXPECT_TRUE(fs::is_empty(tmp.path())) << "a temporary folder was left";
        return p;
    };
    auto ok = check("relay");
    EXPECT_EQ(ok->wait().status, 0) << ok->err();
    EXPECT_EQ(ok->out(), R"({"package": "fr.velmor.skyvane.alerts", "version_code": 205, )"
                         R"("version_name": "2.0.5", "certificate_sha256": ")" +
                             settings::SIGNER + R"(", "verified": true, "min_sdk": 26})" + "\n");
    EXPECT_EQ(ok->err(), "");

    // Failures before and after the folder is made: nothing on stdout, one line on stderr.
    auto rogue = check("rogue");
    EXPECT_EQ(rogue->wait().status, 1);
    EXPECT_EQ(rogue->out(), "");
    // The text has no "ordinary: " mark here: that comes from the failure() helper, and this is
    // what the program itself writes.
    EXPECT_TRUE(rogue->err().starts_with("Download failed: SSL certificate problem"))
        << rogue->err();

    // The archive stays the same and just its announced digest changes, so the download completes
    // and the refusal comes after the temporary folder exists.
    m["artifact_sha256"] = one_off(m["artifact_sha256"]);
    publish(served_.path(), m, archive);
    auto mismatch = check("relay");
    EXPECT_EQ(mismatch->wait().status, 1);
    EXPECT_EQ(mismatch->out(), "");
    EXPECT_EQ(mismatch->err(), "Archive fingerprint mismatch\n");
}

}  // namespace
}  // namespace brisolt
