// The proof of the companion archive and APK: sizes and SHA-256s against the manifest, exactly
// one entry, and the outside verifier's word on the signature and the signed metadata.
#include <zip.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>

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

// Takes the one entry "companion.apk" out of the archive (`bytes`, saved at `archive`). Its
// recorded size is compared with the manifest before anything is decompressed, and
// decompression never goes past it: the entry is read to its end so that libzip checks its
// CRC, and data longer than recorded fails.
std::string unpack_apk(const std::filesystem::path& archive, std::string_view bytes,
                       long long apk_bytes) {
    int code = 0;
    std::unique_ptr<zip_t, ZipCloser> zip(
        zip_open(archive.c_str(), ZIP_CHECKCONS | ZIP_RDONLY, &code));
    // libzip refuses an archive that names one entry twice as it opens it: that is a wrong
    // list of entries like any other.
    if (!zip && code == ZIP_ER_EXISTS) throw CheckError(release_texts::kArchiveContents);
    if (!zip) throw std::runtime_error(release_texts::kNotZip + zip_error_text(code));
    if (!detail::zip_begins_with_first_entry(bytes))
        throw CheckError(release_texts::kArchiveContents);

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

namespace detail {

namespace {

uint64_t little_endian(std::string_view bytes, size_t at, size_t width) {
    uint64_t v = 0;
    for (size_t i = width; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

// The local header offset of the central directory entry at `at` (46 bytes, then its name,
// extra field and comment); nullopt when the entry does not fit in the file. `next` is where
// the following entry starts. An offset moved to a ZIP64 extra field (0xFFFFFFFF here) is one
// past 4 GiB for every writer that needs it, never the start of the file.
std::optional<uint64_t> local_header_offset(std::string_view zip, size_t at, size_t& next) {
    if (at + 46 > zip.size() || zip.substr(at, 4) != std::string_view("PK\1\2", 4))
        return std::nullopt;
    next = at + 46 + little_endian(zip, at + 28, 2) + little_endian(zip, at + 30, 2) +
           little_endian(zip, at + 32, 2);
    if (next > zip.size()) return std::nullopt;
    return little_endian(zip, at + 42, 4);
}

}  // namespace

bool zip_begins_with_first_entry(std::string_view zip) {
    constexpr size_t kEnd = 22;  // end of central directory record, before its comment
    if (!zip.starts_with(std::string_view("PK\3\4", 4)) || zip.size() < kEnd) return false;
    // The end record is the last one whose comment runs exactly to the end of the file.
    size_t end = std::string_view::npos;
    for (size_t at = zip.size() - kEnd + 1; at-- > 0 && zip.size() - at <= kEnd + 0xFFFF;) {
        if (zip.substr(at, 4) == std::string_view("PK\5\6", 4) &&
            at + kEnd + little_endian(zip, at + 20, 2) == zip.size()) {
            end = at;
            break;
        }
    }
    if (end == std::string_view::npos) return false;
    uint64_t entries = little_endian(zip, end + 10, 2);
    uint64_t directory = little_endian(zip, end + 16, 4);
    if (entries == 0xFFFF || directory == 0xFFFFFFFF) {
        // ZIP64: its locator stands right before the end record and names the ZIP64 record.
        if (end < 20 || zip.substr(end - 20, 4) != std::string_view("PK\6\7", 4)) return false;
        const uint64_t record = little_endian(zip, end - 20 + 8, 8);
        if (record > zip.size() || zip.size() - record < 56 ||
            zip.substr(record, 4) != std::string_view("PK\6\6", 4))
            return false;
        entries = little_endian(zip, record + 32, 8);
        directory = little_endian(zip, record + 48, 8);
    }
    bool first_at_start = false;
    size_t at = directory;
    for (uint64_t k = 0; k < entries; ++k) {
        if (at > zip.size()) return false;
        size_t next = 0;
        const auto offset = local_header_offset(zip, at, next);
        if (!offset) return false;
        first_at_start = first_at_start || *offset == 0;
        at = next;
    }
    return first_at_start;
}

}  // namespace detail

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
        unpack_apk(folder / "companion.zip", archive, manifest.at("apk_bytes").get<long long>());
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
    // Bytes in front of the first entry are covered by no v1 signature, yet a reader that starts
    // at the front of the file takes them for the app ("Janus"): the signature cannot vouch for
    // such an APK, whatever the verifier found.
    const Json& verified = key_of(signed_apk, "verified", release_texts::kTheVerifierOutput);
    if (!verified.is_boolean() || !verified.get<bool>() ||
        !detail::zip_begins_with_first_entry(apk))
        throw CheckError(release_texts::kSignatureInvalid);
    return {apk_path, std::move(signed_apk)};
}

}  // namespace brisolt
