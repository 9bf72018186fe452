// When the kept release is reused and when it is proven again: every doubt about the kept APK or
// the release on offer means a new proof. The proof itself is a stand-in here; the lab relay, the
// real verifier and the real adb are in the integration tests.
#include <gtest/gtest.h>

#include "backend/core/digest.h"
#include "backend/core/errors.h"
#include "backend/release/proven.h"
#include "tests/support/process.h"
#include "tests/support/scoped_env.h"

namespace brisolt {
namespace {

namespace fs = std::filesystem;

const std::string kApk(2048, 'a');

Json manifest_of(const std::string& apk) {
    return {{"artifact_url", "https://relay.example/zavevuri-demo/releases/companion-205.zip"},
            {"artifact_bytes", 4096},
            {"artifact_sha256", std::string(64, 'c')},
            {"apk_bytes", apk.size()},
            {"apk_sha256", sha256_hex(apk)},
            {"package", "fr.velmor.skyvane.alerts"},
            {"version_code", 205},
            {"version_name", "2.0.5"},
            {"certificate_sha256", std::string(64, 'd')}};
}

// What the stand-in proof writes for a manifest's APK.
std::string apk_of(const Json& manifest) {
    // The version code alone picks the letter: 205 gives a run of 'a', any other code a run of
    // 'n'. The length comes from the manifest, 2048 in these tests.
    return std::string(manifest["apk_bytes"].get<size_t>(),
                       manifest["version_code"] == 205 ? 'a' : 'n');
}

// One change made between two requests for the APK. It may touch the kept file, the manifest or
// neither, and reused says whether the second request must do without a proof.
struct Doubt {
    const char* name;
    std::function<void(const fs::path& kept_apk, Json& manifest)> arrange;
    bool reused;
};

TEST(ProvenRelease, IsReusedOnlyWhileNothingCastsDoubtOnIt) {
    const Doubt doubts[] = {
        {"the same release, the kept APK untouched", [](const fs::path&, Json&) {}, true},
        {"the kept APK removed", [](const fs::path& apk, Json&) { fs::remove(apk); }, false},
        {"one byte of it changed",
         [](const fs::path& apk, Json&) {
             std::string bytes = kApk;
             // The length stays 2048, so comparing sizes would miss this change; only the content
             // gives it away.
             bytes[7] = 'b';
             test::write_file(apk, bytes, fs::perms(0600));
         },
         false},
        {"a byte added to it",
         [](const fs::path& apk, Json&) { test::write_file(apk, kApk + "a", fs::perms(0600)); },
         false},
        {"a folder in its place",
         [](const fs::path& apk, Json&) {
             // The file has to go first, because a directory cannot be created over it.
             fs::remove(apk);
             fs::create_directory(apk);
         },
         false},
        {"it replaced by a link to the same bytes",
         [](const fs::path& apk, Json&) {
             // The copy stays beside the kept APK, inside the folder that forget() must clear.
             // Size and digest read through the link would still match, so the link itself has to
             // be noticed.
             const fs::path copy = apk.parent_path() / "copy.apk";
             test::write_file(copy, kApk, fs::perms(0600));
             fs::remove(apk);
             fs::create_symlink(copy, apk);
         },
         false},
        {"another version name on offer",
         [](const fs::path&, Json& m) { m["version_name"] = "2.0.5-b"; }, false},
        {"another archive address on offer",
         [](const fs::path&, Json& m) {
             m["artifact_url"] = "https://relay.example/zavevuri-demo/releases/other.zip";
         },
         false},
        {"a newer release on offer",
         [](const fs::path&, Json& m) {
             const std::string newer(2048, 'n');
             m = manifest_of(newer);
             m["version_code"] = 206;
         },
         false},
    };
    for (const auto& doubt : doubts) {
        SCOPED_TRACE(doubt.name);
        test::TempDir tmp("brisolt-tmp-");
        // Temporary folders land in a directory made for this case alone, so the entries counted
        // below are its own. The variable must be set before the first proof creates anything.
        test::ScopedEnv env({{"TMPDIR", tmp.path().string()}});
        Backend backend(tmp.path());
        int proofs = 0;
        const ProvenRelease::Prove prove = [&](Backend&, const Json& m, const fs::path& folder) {
            ++proofs;
            test::write_file(folder / "companion.apk", apk_of(m));
            // The running count is stored as min_sdk to mark which proof a result came from: a
            // reused release still says 1, a new proof says 2.
            return VerifiedApk{folder / "companion.apk", {{"min_sdk", proofs}}};
        };
        ProvenRelease proven;
        Json manifest = manifest_of(kApk);
        const VerifiedApk first = proven.apk(backend, manifest, prove);
        ASSERT_EQ(proofs, 1);

        // first.apk is the path of the kept file, so the change hits what the next call will
        // examine. The manifest is altered in place and then offered again.
        doubt.arrange(first.apk, manifest);
        const VerifiedApk later = proven.apk(backend, manifest, prove);
        EXPECT_EQ(proofs, doubt.reused ? 1 : 2);
        EXPECT_EQ(later.verifier["min_sdk"], proofs);  // the kept object, or the new proof's
        // The expected bytes follow the manifest as it now stands, so a newer release must yield
        // its own APK and a damaged one must be restored.
        EXPECT_EQ(test::read_file(later.apk), apk_of(manifest));
        EXPECT_EQ(fs::status(later.apk).permissions(), fs::perms(0600));
        // One private folder, and no step folder left.
        ASSERT_TRUE(proven.folder());
        EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
        EXPECT_EQ(fs::status(*proven.folder()).permissions(), fs::perms(0700));

        proven.forget();
        // The Backend was given this same directory, so an empty one shows that neither object
        // left anything in it.
        EXPECT_TRUE(fs::is_empty(tmp.path()));
    }
}

TEST(ProvenRelease, AFailedProofKeepsNothing) {
    test::TempDir tmp("brisolt-tmp-");
    test::ScopedEnv env({{"TMPDIR", tmp.path().string()}});
    Backend backend(tmp.path());
    ProvenRelease proven;
    const Json manifest = manifest_of(kApk);
    // A first proof that succeeds, so that there is a kept release for the failed one to lose.
    proven.apk(backend, manifest, [](Backend&, const Json&, const fs::path& folder) {
        test::write_file(folder / "companion.apk", kApk);
        return VerifiedApk{folder / "companion.apk", Json::object()};
    });
    // Without this removal the kept APK would be reused and the throwing proof below would never
    // be called.
    fs::remove(*proven.folder() / "companion.apk");

    // The lambda spells out its return type because its body only throws: it would otherwise be
    // deduced as void and not convert to a Prove.
    EXPECT_THROW(proven.apk(backend, manifest,
                            [](Backend&, const Json&, const fs::path&) -> VerifiedApk {
                                throw CheckError("APK signature invalid");
                            }),
                 CheckError);
    // forget() is not called here, so the failed proof must itself have dropped the earlier
    // folder.
    EXPECT_FALSE(proven.folder());
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

}  // namespace
}  // namespace brisolt
