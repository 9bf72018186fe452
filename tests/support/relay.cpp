/*
 * Produces signed APKs, ZIP archives and manifests, lays them out under a folder, and runs a
 * Python relay that serves that folder. A test usually gets an APK from signed_apk, packs it with
 * zip_archive, describes both with release_manifest and writes the result with publish to the root
 * given to Relay. The relay reports its port and its requests through files in a temporary folder,
 * which the accessors read afresh on each call. Signed APKs are shared by the whole test program
 * behind a lock.
 */
#include "tests/support/relay.h"

#include <zip.h>

#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "backend/core/digest.h"
#include "backend/core/run.h"
#include "backend/core/settings.h"
#include "backend/release/release.h"
#include "tests/support/build_paths.h"

namespace brisolt::test {

Relay::Relay(const RelayOptions& options) : dir_("brisolt-relay-") {
    // Process does not search PATH, so env is started by its full path and finds python3.
    std::vector<std::string> args{"/usr/bin/env",
                                  "python3",
                                  BRISOLT_RELAY_SCRIPT,
                                  "--pki",
                                  BRISOLT_RELAY_PKI,
                                  "--root",
                                  options.root.string(),
                                  "--host",
                                  settings::HOST,
                                  "--cert",
                                  options.cert,
                                  "--port-file",
                                  (dir_.path() / "port").string(),
                                  "--log",
                                  (dir_.path() / "requests.log").string()};
    for (const auto& fault : options.faults) args.insert(args.end(), {"--fault", fault});
    process_ = std::make_unique<Process>(args);
    bool up = eventually([&] {
        std::string text = read_file(dir_.path() / "port");
        // The newline marks the port as fully written. Without this check a file caught at "54" on
        // its way to "54321" would be taken for port 54.
        if (text.empty() || text.back() != '\n') return false;
        port_ = std::stoi(text);
        return true;
    });
    if (!up) throw std::runtime_error("the lab relay did not start: " + process_->err());
}

std::string Relay::connect_to() const {
    // Connections meant for port 443 of the host go to the relay's port instead, while URLs and
    // the certificate check keep the real host name.
    return settings::HOST + ":443:127.0.0.1:" + std::to_string(port_);
}

std::map<std::string, std::string> Relay::env() const {
    return {{"BRISOLT_CONNECT_TO", connect_to()}};
}

std::vector<std::string> Relay::requests() const {
    std::istringstream log(read_file(dir_.path() / "requests.log"));
    std::vector<std::string> out;
    for (std::string line; std::getline(log, line);) out.push_back(line);
    return out;
}

std::vector<Json> Relay::request_headers() const {
    std::istringstream log(read_file(dir_.path() / "requests.log.headers"));
    std::vector<Json> out;
    for (std::string line; std::getline(log, line);) out.push_back(parse_json(line));
    return out;
}

const SignedApk& signed_apk(const ApkSpec& apk_spec) {
    static std::mutex lock;
    static std::map<std::string, SignedApk> built;
    // Every field of ApkSpec takes part in the key. A field added there must be added here too, or
    // two different specs would share one APK.
    const std::string key = apk_spec.package + "\n" + std::to_string(apk_spec.version_code) + "\n" +
                            apk_spec.version_name + "\n" + std::to_string(apk_spec.min_sdk) + "\n" +
                            apk_spec.key + "\n" + std::to_string(apk_spec.payload) +
                            (apk_spec.sign ? "" : "\nunsigned") + (apk_spec.v1_only ? "\nv1" : "");
    // Held during the build as well, so a second thread that wants the same APK waits for it
    // instead of building it again.
    std::lock_guard<std::mutex> guard(lock);
    auto found = built.find(key);
    if (found != built.end()) return found->second;

    TempDir work("brisolt-apk-");
    std::vector<std::string> args{"/usr/bin/env",
                                  "python3",
                                  BRISOLT_RELAY_MAKE_RELEASE,
                                  "--root",
                                  work.path().string(),
                                  "--key",
                                  (fs::path(BRISOLT_APK_KEYS) / apk_spec.key).string(),
                                  "--package",
                                  apk_spec.package,
                                  "--version-code",
                                  std::to_string(apk_spec.version_code),
                                  "--version-name",
                                  apk_spec.version_name,
                                  "--min-sdk",
                                  std::to_string(apk_spec.min_sdk),
                                  "--payload",
                                  std::to_string(apk_spec.payload)};
    if (!apk_spec.sign) args.push_back("--unsigned");
    if (apk_spec.v1_only) args.push_back("--v1-only");
    run(args, {.timeout = std::chrono::seconds(120)});
    // The script writes its manifest at the path of kManifestPath, relative to its root. Only the
    // certificate digest is taken from it.
    Json manifest = parse_json(read_file(work.path() / "zavevuri-demo/updates/companion.json"));
    SignedApk apk{read_file(work.path() / "companion.apk"),
                  manifest["certificate_sha256"].get<std::string>()};
    // Elements of a std::map do not move when others are added, so the returned reference stays
    // good while the program runs.
    return built.emplace(key, std::move(apk)).first->second;
}

std::string zip_archive(const std::vector<ZipEntry>& entries) {
    TempDir work("brisolt-zip-");
    const fs::path path = work.path() / "archive.zip";
    int code = 0;
    zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!zip) throw std::runtime_error("zip_open failed");
    for (const auto& e : entries) {
        zip_int64_t index;
        if (!e.name.empty() && e.name.back() == '/') {
            // libzip adds the trailing slash of a folder itself, so "assets/" is passed as
            // "assets".
            index = zip_dir_add(zip, e.name.substr(0, e.name.size() - 1).c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            // The last argument, 0, leaves the buffer with the caller: libzip neither copies nor
            // frees it and reads it only at zip_close, so `entries` has to live until then.
            zip_source_t* source = zip_source_buffer(zip, e.data.data(), e.data.size(), 0);
            index = zip_file_add(zip, e.name.c_str(), source, ZIP_FL_ENC_UTF_8);
        }
        if (index < 0) throw std::runtime_error(std::string("zip add: ") + zip_strerror(zip));
    }
    // The archive is written to disk only here, so it can be read back only after this succeeds.
    if (zip_close(zip) != 0)
        throw std::runtime_error(std::string("zip_close: ") + zip_strerror(zip));
    return read_file(path);
}

namespace {

uint32_t u32_at(const std::string& s, size_t at) {
    uint32_t v = 0;
    // Little-endian: the bytes 78 56 34 12 give 0x12345678. The cast to unsigned char keeps bytes
    // from 0x80 up from being sign-extended over the others.
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

uint16_t u16_at(const std::string& s, size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) |
                                 static_cast<unsigned char>(s[at + 1]) << 8);
}

// The reverse of u32_at, overwriting four bytes in place; the string keeps its length.
void put_u32(std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

std::string with_bytes_before(const std::string& zip, const std::string& prefix) {
    // The end record comes last in an archive, hence the search from the back.
    const size_t eocd = zip.rfind(std::string("PK\x05\x06"));
    if (eocd == std::string::npos) throw std::runtime_error("no end of central directory");
    std::string out = zip;
    const auto moved = [&](uint32_t offset) {
        return static_cast<uint32_t>(offset + prefix.size());
    };
    const uint32_t directory = u32_at(zip, eocd + 16);
    // With a prefix of 100 bytes, a directory at offset 500 is recorded at 600.
    put_u32(out, eocd + 16, moved(directory));
    // The walk reads `zip` with its old offsets and writes to `out`. Both have the same layout
    // until the prefix is put in front at the end.
    size_t at = directory;
    for (uint16_t k = 0; k < u16_at(zip, eocd + 10); ++k) {
        if (zip.compare(at, 4, "PK\x01\x02") != 0)
            throw std::runtime_error("central directory entry expected");
        // This field holds the offset of the entry's local header, which moves by the same amount.
        put_u32(out, at + 42, moved(u32_at(zip, at + 42)));
        // An entry is 46 fixed bytes followed by its name, extra field and comment, whose lengths
        // stand at 28, 30 and 32. With an 8-byte name and nothing else the next entry is 54 bytes
        // on.
        at += 46 + u16_at(zip, at + 28) + u16_at(zip, at + 30) + u16_at(zip, at + 32);
    }
    return prefix + out;
}

Json release_manifest(const std::string& archive, const SignedApk& apk, const ApkSpec& apk_spec,
                      const std::string& archive_name) {
    Json m = Json::object();
    m["v"] = 1;
    m["package"] = apk_spec.package;
    m["version_code"] = apk_spec.version_code;
    m["version_name"] = apk_spec.version_name;
    m["certificate_sha256"] = apk.certificate_sha256;
    m["artifact_format"] = "zip";
    // Names the real host without the relay's port; Relay::env is what leads a backend to the
    // relay.
    m["artifact_url"] = "https://" + settings::HOST + kReleasesPath + archive_name;
    m["artifact_bytes"] = archive.size();
    // Sizes and digests are computed from the bytes passed in, so a test that wants a mismatch
    // changes the manifest, the archive or the APK afterwards.
    m["artifact_sha256"] = sha256_hex(archive);
    m["apk_bytes"] = apk.bytes.size();
    m["apk_sha256"] = sha256_hex(apk.bytes);
    return m;
}

void publish(const fs::path& root, const Json& manifest, const std::string& archive,
             const std::string& archive_name) {
    publish_manifest_text(root, to_json(manifest));
    // The leading slash is dropped because joining a path with an absolute one would discard
    // `root`.
    write_file(root / (std::string(kReleasesPath).substr(1) + archive_name), archive);
}

void publish_manifest_text(const fs::path& root, const std::string& text) {
    write_file(root / std::string(kManifestPath).substr(1), text);
}

}  // namespace brisolt::test
