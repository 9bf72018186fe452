// The release manifest's rules, the download-address rule and the download guard, without a
// network: every case names the message the operator would see.
#include <gtest/gtest.h>

#include "backend/core/digest.h"
#include "backend/core/errors.h"
#include "backend/core/run.h"
#include "backend/core/settings.h"
#include "backend/release/release.h"
#include "tests/support/relay.h"

namespace brisolt {
namespace {

const std::string kHex(64, 'a');

// A manifest that passes each rule. Tests copy it and spoil one or more fields, so a failure can
// be traced to the field changed. Both sizes lie within the accepted 1024 to 16777216 bytes.
Json good_manifest() {
    Json m = Json::object();
    m["v"] = 1;
    m["package"] = settings::PACKAGE;
    m["version_code"] = 205;
    m["version_name"] = "2.0.5";
    m["certificate_sha256"] = settings::SIGNER;
    m["artifact_format"] = "zip";
    m["artifact_url"] = "https://" + settings::HOST + "/zavevuri-demo/releases/companion-205.zip";
    m["artifact_bytes"] = 5000;
    m["artifact_sha256"] = kHex;
    m["apk_bytes"] = 8000;
    m["apk_sha256"] = std::string(64, '0');
    return m;
}

// The message of the failure, "" when it passes; the kind of failure is checked apart.
std::string outcome(const Json& manifest) {
    // Catching CheckError first keeps its bare message; other exceptions get the ordinary prefix,
    // so one string comparison covers both the text and the kind of failure.
    try {
        validate_manifest(manifest);
        return "";
    } catch (const CheckError& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("ordinary: ") + e.what();
    }
}

TEST(SafeUrl, AllowsOnlyHttpsOnTheRelayHostUnderReleases) {
    const std::string host = settings::HOST;
    // An allowed address comes back unchanged, including an upper-case scheme and a bare ? or # at
    // the end: an empty query or fragment passes, while ?x=1 and #top below do not.
    for (const std::string& ok :
         std::vector<std::string>{"https://" + host + "/zavevuri-demo/releases/c.zip",
                                  "HTTPS://" + host + "/zavevuri-demo/releases/c.zip",
                                  "https://" + host + "/zavevuri-demo/releases/a/b.zip?",
                                  "https://" + host + "/zavevuri-demo/releases/c.zip#",
                                  "https://" + host + "/zavevuri-demo/releases/"})
        EXPECT_EQ(safe_url(ok), ok);

    // The host is compared with its case, unlike the scheme. The cast to unsigned char is needed
    // because std::toupper is undefined for negative char values.
    std::string upper = host;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The explicit port 443 is refused although it is the https default, releasesX shows that the
    // slash after releases counts, and the dot segments, plain or percent-encoded, would lead out
    // of the releases directory.
    for (const std::string& bad : std::vector<std::string>{
             "http://" + host + "/zavevuri-demo/releases/c.zip",
             "https://" + host + ":443/zavevuri-demo/releases/c.zip",
             "https://user@" + host + "/zavevuri-demo/releases/c.zip",
             "https://" + upper + "/zavevuri-demo/releases/c.zip",
             "https://" + host + "/zavevuri-demo/releases/c.zip?x=1",
             "https://" + host + "/zavevuri-demo/releases/c.zip#top",
             "https://" + host + "/zavevuri-demo/updates/companion.json",
             "https://" + host + "/zavevuri-demo/releasesX/c.zip",
             "https://" + host + "/zavevuri-demo/releases/../updates/c.zip",
             "https://" + host + "/zavevuri-demo/releases/%2e%2E/updates/c.zip",
             "https://other.example/zavevuri-demo/releases/c.zip",
             "//" + host + "/zavevuri-demo/releases/c.zip", "/zavevuri-demo/releases/c.zip", ""}) {
        try {
            safe_url(bad);
            ADD_FAILURE() << "allowed: " << bad;
        } catch (const CheckError& e) {
            EXPECT_STREQ(e.what(), "Download address not allowed") << bad;
        }
    }
}

TEST(ValidateManifest, AppliesEachRuleInOrder) {
    EXPECT_EQ(outcome(good_manifest()), "");
    // The const reference extends the life of the temporary, so both addresses can be compared;
    // equal ones show that the argument itself is returned, not a copy.
    const Json& same = good_manifest();
    EXPECT_EQ(&validate_manifest(same), &same);  // returned unchanged

    struct Case {
        const char* key;
        Json value;  // a discarded value removes the key
        std::string message;
    };
    // A discarded value cannot be mistaken for a test value such as null or false, so it can stand
    // for no key at all.
    const Json missing = Json::value_t::discarded;
    std::string upper_hex(64, 'A');
    // Each row changes one key of a good manifest. A number must be a whole JSON number: 5.0, true
    // and the text "205" are refused as versions, and 2048.0 as a size although it lies within the
    // limits. An address of the wrong type is an ordinary error, while a forbidden address is a
    // CheckError.
    const std::vector<Case> cases = {
        {"v", 2, "Unsupported update metadata"},
        {"v", "1", "Unsupported update metadata"},
        {"v", true, "Unsupported update metadata"},
        {"v", missing, "Unsupported update metadata"},
        {"package", "fr.velmor.skyvane", "Unsupported update metadata"},
        {"certificate_sha256", kHex, "Unsupported update metadata"},
        {"certificate_sha256", missing, "Unsupported update metadata"},
        {"artifact_format", "ZIP", "Unsupported update metadata"},
        {"version_code", 0, "Invalid version"},
        {"version_code", -4, "Invalid version"},
        {"version_code", 5.0, "Invalid version"},
        {"version_code", true, "Invalid version"},
        {"version_code", "205", "Invalid version"},
        {"version_code", missing, "Invalid version"},
        // Past the largest signed 64-bit number, where it would read as a negative version.
        {"version_code", 9223372036854775808ULL, "Invalid version"},
        {"version_code", 18446744073709551615ULL, "Invalid version"},
        {"apk_sha256", upper_hex, "Invalid fingerprint"},
        {"apk_sha256", std::string(63, 'a'), "Invalid fingerprint"},
        {"apk_sha256", missing, "Invalid fingerprint"},
        {"artifact_sha256", 1234, "Invalid fingerprint"},
        {"artifact_sha256", std::string(63, 'a') + "g", "Invalid fingerprint"},
        {"apk_bytes", 1023, "Invalid size"},
        {"apk_bytes", 16777217, "Invalid size"},
        {"apk_bytes", 2048.0, "Invalid size"},
        {"artifact_bytes", "5000", "Invalid size"},
        {"artifact_bytes", missing, "Invalid size"},
        {"artifact_url", "https://" + settings::HOST + ":443/zavevuri-demo/releases/c.zip",
         "Download address not allowed"},
        {"artifact_url", 7, "ordinary: The release manifest has no artifact_url text"},
        {"artifact_url", missing, "ordinary: The release manifest has no artifact_url text"},
    };
    for (const auto& c : cases) {
        Json m = good_manifest();
        // Assigning the discarded value would leave the key in place, so this case erases it.
        if (c.value.is_discarded())
            m.erase(c.key);
        else
            m[c.key] = c.value;
        EXPECT_EQ(outcome(m), c.message) << c.key << " = " << c.value.dump();
    }

    // The upper bound is 2^63 - 1, ending in 807; the table above refuses the next number, ending
    // in 808.
    for (const char* largest : {"9223372036854775807", "1"}) {
        Json m = good_manifest();
        m["version_code"] = parse_json(largest);
        EXPECT_EQ(outcome(m), "") << largest;
    }
    // Both limits are inclusive: 1023 and 16777217 are refused above.
    for (long long size : {1024LL, 16777216LL}) {
        Json m = good_manifest();
        m["apk_bytes"] = size;
        m["artifact_bytes"] = size;
        EXPECT_EQ(outcome(m), "") << size;
    }
    // The first group is tested first, and each group before the next.
    Json m = good_manifest();
    // Each manifest below breaks at least two groups, and the message names the earlier one. This
    // fixes the order: metadata, version, fingerprints, sizes, address.
    m["v"] = 2;
    m["version_code"] = 0;
    EXPECT_EQ(outcome(m), "Unsupported update metadata");
    m = good_manifest();
    m["version_code"] = 0;
    m["apk_sha256"] = "x";
    EXPECT_EQ(outcome(m), "Invalid version");
    m = good_manifest();
    m["artifact_sha256"] = "x";
    m["apk_bytes"] = 1;
    m["artifact_url"] = "http://x/";
    EXPECT_EQ(outcome(m), "Invalid fingerprint");
    m = good_manifest();
    m["artifact_bytes"] = 1;
    m["artifact_url"] = "http://x/";
    EXPECT_EQ(outcome(m), "Invalid size");
    // version_name is not looked at here; anything that is not an object is refused.
    m = good_manifest();
    m.erase("version_name");
    EXPECT_EQ(outcome(m), "");
    EXPECT_EQ(outcome(Json::array({good_manifest()})),
              "ordinary: The release manifest is not a JSON object");
}

// Nothing may stand before the first entry of the archive or of the APK: readers that go by
// the central directory (libzip, the v1 signature) skip such bytes, readers that start at the
// front of the file do not.
TEST(ZipLayout, NothingStandsBeforeTheFirstEntry) {
    // Holds two entries; the cut cases below rely on it ending in a 22-byte end record with no
    // archive comment.
    const std::string archive =
        test::zip_archive({{"companion.apk", std::string(3000, 'a')}, {"b.txt", "b"}});
    // Info-ZIP with --force-zip64 writes a ZIP64 end record. Info-ZIP also fixes the offsets of
    // an archive with bytes put in front of it (zip -A, as for a self-extractor).
    test::TempDir work("brisolt-zip-layout-");
    test::write_file(work.path() / "a.txt", std::string(2000, 'z'));
    run({"/usr/bin/zip", "-q", "-fz", "-j", (work.path() / "z64.zip").string(),
         (work.path() / "a.txt").string()});
    const std::string zip64 = test::read_file(work.path() / "z64.zip");
    // Without this signature the archive would be an ordinary one and the ZIP64 rows would prove
    // nothing.
    ASSERT_NE(zip64.find("PK\x06\x06"), std::string::npos) << "no ZIP64 end record";
    test::write_file(work.path() / "prefixed.zip", "MZ" + std::string(510, '\0') + archive);
    run({"/usr/bin/zip", "-q", "-A", (work.path() / "prefixed.zip").string()});
    const std::string fixed_by_zip = test::read_file(work.path() / "prefixed.zip");
    // The prefix is 2 + 510 = 512 bytes. If zip -A left the offsets alone, this case would only
    // repeat the one with bytes before and offsets left.
    ASSERT_NE(fixed_by_zip, "MZ" + std::string(510, '\0') + archive) << "zip -A changed nothing";

    // The signature of a local file header. Prefixes that start with it show that finding these
    // four bytes at the front is not enough.
    const std::string header("PK\x03\x04", 4);
    const std::pair<const char*, std::string> accepted[] = {
        {"libzip archive", archive},
        {"Info-ZIP ZIP64 archive", zip64},
    };
    for (const auto& [name, bytes] : accepted)
        EXPECT_TRUE(detail::zip_begins_with_first_entry(bytes)) << name;
    // Removing the last 22 bytes takes off the end record. The cut archive loses its last central
    // directory entry but keeps the end record, which still describes both entries. The plain text
    // is longer than 22 bytes, so it is not refused merely for being too short.
    const std::pair<const char*, std::string> refused[] = {
        {"bytes before, offsets fixed",
         test::with_bytes_before(archive, "dex\n035" + std::string(600, 'x'))},
        {"a local header before, offsets fixed",
         test::with_bytes_before(archive, header + std::string(60, '\0'))},
        {"bytes before, offsets left", header + std::string(60, '\0') + archive},
        {"bytes before, offsets fixed by zip -A", fixed_by_zip},
        {"ZIP64 archive with bytes before, offsets left", header + std::string(60, '\0') + zip64},
        {"no end record", archive.substr(0, archive.size() - 22)},
        {"cut in its central directory",
         archive.substr(0, archive.rfind("PK\x01\x02")) + archive.substr(archive.size() - 22)},
        {"not a ZIP file", "just text, long enough to hold an end record"},
        {"empty", ""},
    };
    for (const auto& [name, bytes] : refused)
        EXPECT_FALSE(detail::zip_begins_with_first_entry(bytes)) << name;
}

TEST(DownloadGuard, RefusesRedirectsStatusesAndLengthsBeforeTheBody) {
    auto head = [](long status, std::optional<std::string> length) {
        detail::DownloadGuard guard(16777216);
        try {
            guard.head(status, length);
            return std::string();
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
    };
    for (long status : {301, 302, 303, 307, 308})
        EXPECT_EQ(head(status, "10"), "Unexpected download redirect") << status;
    EXPECT_EQ(head(404, "10"), "Download failed: HTTP status 404");
    EXPECT_EQ(head(304, std::nullopt), "Download failed: HTTP status 304");
    // 20000000 exceeds 16777216, and a number too long for 64 bits is likewise too large, not
    // malformed. The limit itself is accepted.
    EXPECT_EQ(head(200, "20000000"), "Download too large");
    EXPECT_EQ(head(200, "99999999999999999999999"), "Download too large");
    EXPECT_EQ(head(200, "16777216"), "");
    EXPECT_EQ(head(204, std::nullopt), "");
    // An empty length is an error, whereas an absent one was accepted just above.
    for (const char* bad : {"-1", "12a", "", "1 2", "+5"})
        EXPECT_EQ(head(200, std::string(bad)), "Download failed: invalid Content-Length") << bad;
}

TEST(DownloadGuard, ProgressAndRunningSizeTest) {
    detail::DownloadGuard announced(16777216);
    announced.head(200, "100000");
    // 70 * 65536 / 100000 is 45.87, reported as 45; the remaining 34464 bytes complete the
    // announced length and give 70.
    EXPECT_EQ(announced.piece(std::string(65536, 'x')), 45);
    EXPECT_EQ(announced.piece(std::string(34464, 'x')), 70);
    EXPECT_NO_THROW(announced.end());

    // Without a length the progress is 70 after the first piece.
    detail::DownloadGuard unannounced(100);
    unannounced.head(200, std::nullopt);
    EXPECT_EQ(unannounced.piece("0123456789"), 70);
    EXPECT_EQ(unannounced.piece(std::string(90, 'x')), 70);  // exactly the limit
    EXPECT_NO_THROW(unannounced.end());
    try {
        // 10 + 90 bytes filled the limit of 100, so this 101st byte is refused; with no announced
        // length, the running total is what stops it.
        unannounced.piece("y");
        ADD_FAILURE();
    } catch (const CheckError& e) {
        EXPECT_STREQ(e.what(), "Download too large");
    }

    detail::DownloadGuard cut(16777216);
    cut.head(200, "2000");
    // Half of the 2000 bytes raises no error yet; the shortfall shows when end() is called.
    cut.piece(std::string(1000, 'x'));
    try {
        cut.end();
        ADD_FAILURE();
    } catch (const CheckError& e) {
        EXPECT_STREQ(e.what(), "Incomplete download");
    }
}

TEST(Sha256, LowerCaseHex) {
    // Lower case matters because validate_manifest refuses a fingerprint in capitals, so a digest
    // in capitals could not match an accepted one as text.
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace brisolt
