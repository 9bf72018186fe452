// BrisoltBackend: wires the actions of the parts this build holds into the job runner.
#include <unistd.h>

#include <cstdio>

#include "backend/core/service.h"
#ifdef BRISOLT_HAVE_RELEASE
#include "backend/release/release.h"
#endif
#ifdef BRISOLT_HAVE_ANDROID
#include "backend/android/android.h"
#endif
#ifdef BRISOLT_HAVE_BRIDGE
#include "backend/bridge/bridge.h"
#endif

int main(int argc, char** argv) {
    using namespace brisolt;
    Modes modes;
#ifdef BRISOLT_HAVE_RELEASE
    modes.check_release = [](Backend& b) { return check_release(b); };
#endif
#ifdef BRISOLT_HAVE_ANDROID
    modes.table["scan"] = [](Backend& b, const JobRequest&) { scan(b); };
    modes.table["install"] = [](Backend& b, const JobRequest& r) { install(b, r.serial); };
    modes.table["cloud"] = [](Backend& b, const JobRequest& r) { prepare_cloud(b, r.serial); };
#endif
#ifdef BRISOLT_HAVE_BRIDGE
    modes.table["bridge_inspect"] = [](Backend& b, const JobRequest& r) {
        inspect_bridge(b, r.serial);
    };
    modes.table["bridge_install"] = [](Backend& b, const JobRequest& r) {
        install_bridge(b, r.serial, r.expected_id);
    };
#endif
    int status = backend_main(argc, argv, modes);
    std::fflush(nullptr);
    // Request and worker threads are not waited for: end the process without running static
    // destructors under their feet.
    ::_exit(status);
}
