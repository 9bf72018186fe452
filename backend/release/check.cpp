// The release check: proves the release on offer, as downloaded now, the way an install would,
// and prints the verifier's object.
#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <iostream>
#include <system_error>

#include "backend/release/release.h"

namespace brisolt {

namespace {

// A fresh private folder in the system's temporary folder, removed with its content at the end
// of the scope, whatever ends it.
class ScratchFolder {
  public:
    explicit ScratchFolder(const std::string& prefix) {
        std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
        if (!::mkdtemp(tmpl.data()))
            throw std::system_error(errno, std::generic_category(),
                                    "Cannot create a temporary folder in " +
                                        std::filesystem::temp_directory_path().string());
        path_ = tmpl;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace

int check_release(Backend& backend) {
    // A relay that drops the connection while the request is written must fail the download,
    // not end the process; the verifier still starts with the default disposition (run).
    ::signal(SIGPIPE, SIG_IGN);
    std::string line;
    try {
        const Json manifest = release(backend);
        Json verifier;
        {
            ScratchFolder folder("tq-release-check-");
            verifier = verified_apk(backend, manifest, folder.path()).verifier;
        }
        line = to_json(verifier) + "\n";
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
    std::cout << line << std::flush;
    return std::cout ? 0 : 1;
}

}  // namespace brisolt
