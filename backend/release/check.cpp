// The release check: proves the release on offer, as downloaded now, the way an install would,
// and prints the verifier's object.
#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <iostream>
#include <system_error>

#include "backend/core/paths.h"
#include "backend/release/release.h"

namespace brisolt {

int check_release(Backend& backend) {
    // A relay that drops the connection while the request is written must fail the download,
    // not end the process; the verifier still starts with the default disposition (run).
    ::signal(SIGPIPE, SIG_IGN);
    std::string line;
    try {
        const Json manifest = release(backend);
        Json verifier;
        {
            TempFolder folder("tq-release-check-");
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
