// The proof of the companion archive and APK: sizes and SHA-256s against the manifest, exactly
// one entry, and the outside verifier's word on the signature and the signed metadata.
#include <zip.h>

#include <memory>
#include <stdexcept>

#include "backend/core/digest.h"
#include "backend/core/errors.h"
#include "backend/core/files.h"
#include "backend/core/run.h"
#include "backend/release/release.h"
#include "backend/release/texts.h"

namespace brisolt {

namespace {

constexpr auto kVerifierTimeout = std::chrono::seconds(60);
constexpr const char* kApkEntry = "companion.apk";

struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

std::string zip_error_text(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

// Takes the one entry "companion.apk" out of the archive. Its recorded size is compared with
// the manifest before anything is decompressed, and decompression never goes past it: the
// entry is read to its end so that libzip checks its CRC, and data longer than recorded fails.
std::string unpack_apk(const std::filesystem::path& archive, long long apk_bytes) {
    int code = 0;
    std::unique_ptr<zip_t, ZipCloser> zip(
        zip_open(archive.c_str(), ZIP_CHECKCONS | ZIP_RDONLY, &code));
    if (!zip) throw std::runtime_error(release_texts::kNotZip + zip_error_text(code));

    const char* name = zip_get_num_entries(zip.get(), 0) == 1
                           ? zip_get_name(zip.get(), 0, ZIP_FL_ENC_RAW)
                           : nullptr;
    if (!name || std::string(name) != kApkEntry) throw CheckError(release_texts::kArchiveContents);

    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip.get(), 0, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
        throw std::runtime_error(release_texts::kCannotReadEntry +
                                 std::string(zip_strerror(zip.get())));
    if (static_cast<long long>(st.size) != apk_bytes)
        throw CheckError(release_texts::kApkSizeMismatch);

    std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(zip.get(), 0, 0));
    if (!file)
        throw std::runtime_error(release_texts::kCannotOpenEntry +
                                 std::string(zip_strerror(zip.get())));
    auto damaged = [&](const std::string& why) {
        return std::runtime_error(release_texts::kEntryDamaged + why);
    };
    std::string apk(static_cast<size_t>(apk_bytes), '\0');
    size_t done = 0;
    while (done < apk.size()) {
        zip_int64_t n = zip_fread(file.get(), apk.data() + done, apk.size() - done);
        if (n < 0) throw damaged(zip_file_strerror(file.get()));
        if (n == 0) throw damaged(release_texts::kEntryShorter);
        done += static_cast<size_t>(n);
    }
    char extra;
    zip_int64_t n = zip_fread(file.get(), &extra, 1);  // the end of the entry: its CRC check
    if (n < 0) throw damaged(zip_file_strerror(file.get()));
    if (n > 0) throw damaged(release_texts::kEntryLonger);
    return apk;
}

const Json& key_of(const Json& object, const char* key, const char* whose) {
    auto it = object.find(key);
    if (it == object.end())
        throw std::runtime_error(whose + std::string(release_texts::kHasNo) + key);
    return *it;
}

}  // namespace

VerifiedApk verified_apk(Backend& backend, const Json& manifest,
                         const std::filesystem::path& folder) {
    backend.update({{"phase", "downloading"}, {"progress", 0}});
    const std::string url = safe_url(manifest.at("artifact_url").get<std::string>());
    const long long artifact_bytes = manifest.at("artifact_bytes").get<long long>();
    const std::string archive = fetch(backend, url, artifact_bytes, folder / "companion.zip");
    if (static_cast<long long>(archive.size()) != artifact_bytes ||
        sha256_hex(archive) != manifest.at("artifact_sha256").get<std::string>())
        throw CheckError(release_texts::kArchiveMismatch);

    backend.update({{"phase", "verifying"}, {"progress", 75}});
    const std::string apk =
        unpack_apk(folder / "companion.zip", manifest.at("apk_bytes").get<long long>());
    if (sha256_hex(apk) != manifest.at("apk_sha256").get<std::string>())
        throw CheckError(release_texts::kApkMismatch);
    const std::filesystem::path apk_path = folder / "companion.apk";
    write_file(apk_path, apk);

    const std::filesystem::path verifier = backend.ASSETS / "verifier";
    const std::string output = run({(backend.ASSETS / "jre" / "bin" / "java").string(), "-cp",
                                    verifier.string() + ":" + (verifier / "apksigner.jar").string(),
                                    "InspectApk", apk_path.string()},
                                   {.timeout = kVerifierTimeout});
    Json signed_apk;
    try {
        signed_apk = parse_json(output);
    } catch (const std::exception& e) {
        throw std::runtime_error(release_texts::kVerifierNotJson + std::string(e.what()));
    }
    if (!signed_apk.is_object()) throw std::runtime_error(release_texts::kVerifierNotObject);

    for (const char* key : {"package", "version_code", "version_name", "certificate_sha256"}) {
        const Json& found = key_of(signed_apk, key, release_texts::kTheVerifierOutput);
        if (found != key_of(manifest, key, release_texts::kTheManifest))
            throw CheckError(release_texts::kMetadataMismatch + std::string(key));
    }
    const Json& verified = key_of(signed_apk, "verified", release_texts::kTheVerifierOutput);
    if (!verified.is_boolean() || !verified.get<bool>())
        throw CheckError(release_texts::kSignatureInvalid);
    return {apk_path, std::move(signed_apk)};
}

}  // namespace brisolt
