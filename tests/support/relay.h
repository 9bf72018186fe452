#pragma once
// Test support for the release subsystem: the lab relay as a child process, and the releases it
// serves (signed test APKs, ZIP archives, manifests). Used by the release tests and by the
// install tests.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backend/core/json.h"
#include "tests/support/process.h"

namespace brisolt::test {

struct RelayOptions {
    fs::path root;                    // the folder served; paths map to files under it
    std::vector<std::string> faults;  // "PATH=KIND[:ARG]", see lab/relay/relay.py
    std::string cert = "relay";       // "relay", "wrong-host" (lab CA) or "rogue" (another CA)
};

// lab/relay/relay.py on a free loopback port, stopped (killed) when the object goes.
class Relay {
  public:
    explicit Relay(const RelayOptions& options);
    int port() const { return port_; }
    // The libcurl CONNECT_TO entry that sends the relay host to this relay.
    std::string connect_to() const;
    // The environment a backend needs to reach this relay: {"BRISOLT_CONNECT_TO", ...}.
    std::map<std::string, std::string> env() const;
    // The requests received so far, as "GET /path" lines.
    std::vector<std::string> requests() const;
    // The headers of each of those requests, as objects.
    std::vector<Json> request_headers() const;

  private:
    TempDir dir_;
    std::unique_ptr<Process> process_;
    int port_ = 0;
};

struct ApkSpec {
    std::string package = "fr.velmor.skyvane.alerts";
    long long version_code = 205;
    std::string version_name = "2.0.5";
    int min_sdk = 26;
    std::string key = "apk-signer";  // folder under tests/fixtures with key.pk8 and cert.pem
    size_t payload = 0;              // bytes of an incompressible stored asset
    bool sign = true;                // false: left unsigned
    bool v1_only = false;            // signed with the JAR signature scheme (v1) alone
};

struct SignedApk {
    std::string bytes;
    std::string certificate_sha256;  // of the signing key's certificate
};

// An APK built with aapt and signed with apksigner; built once per apk_spec in a test program.
const SignedApk& signed_apk(const ApkSpec& apk_spec = {});

struct ZipEntry {
    std::string name;  // a name ending in "/" is a folder entry
    std::string data;
};
// A ZIP archive written by libzip, its files deflated.
std::string zip_archive(const std::vector<ZipEntry>& entries);
// `zip` with `prefix` in front of its first entry and every offset of its central directory
// moved to match (what `zip -A` does for a self-extractor): still a valid archive for any
// reader that goes by the central directory.
std::string with_bytes_before(const std::string& zip, const std::string& prefix);

// The manifest of a release whose archive holds `apk` (built from `apk_spec`).
Json release_manifest(const std::string& archive, const SignedApk& apk, const ApkSpec& apk_spec,
                      const std::string& archive_name = "companion-205.zip");

// Writes the manifest and the archive where the relay serves them under `root`.
void publish(const fs::path& root, const Json& manifest, const std::string& archive,
             const std::string& archive_name = "companion-205.zip");
// Serves `text` as the manifest, whatever it is.
void publish_manifest_text(const fs::path& root, const std::string& text);

inline constexpr const char* kManifestPath = "/zavevuri-demo/updates/companion.json";
inline constexpr const char* kReleasesPath = "/zavevuri-demo/releases/";

}  // namespace brisolt::test
