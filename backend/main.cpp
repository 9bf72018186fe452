// BrisoltBackend: wires the handlers of the actions into the job runner's table.
#include <unistd.h>

#include <cstdio>

#include "backend/android/adb_server.h"
#include "backend/android/android.h"
#include "backend/bridge/bridge.h"
#include "backend/core/service.h"
#include "backend/release/release.h"

int main(int argc, char** argv) {
    using namespace brisolt;
    Modes modes;
    modes.check_release = [](Backend& b) { return check_release(b); };
    modes.table["scan"] = [](Backend& b, const JobRequest&) { scan(b); };
    modes.table["install"] = [](Backend& b, const JobRequest& r) { install(b, r.serial); };
    modes.table["cloud"] = [](Backend& b, const JobRequest& r) { prepare_cloud(b, r.serial); };
    modes.table["bridge_inspect"] = [](Backend& b, const JobRequest& r) {
        inspect_bridge(b, r.serial);
    };
    modes.table["bridge_install"] = [](Backend& b, const JobRequest& r) {
        install_bridge(b, r.serial, r.expected_id);
    };
    modes.table["remote_info"] = [](Backend& b, const JobRequest& r) {
        refresh_remote(b, r.serial);
    };
    modes.tracking = adb_tracking();
    modes.service_starting = [](Backend&) { adb_server_note_start(); };
    modes.service_ended = [](Backend& b) {
        adb_server_end_if_started(b);
        proven_release().forget();
    };
    int status = backend_main(argc, argv, modes);
    std::fflush(nullptr);
    // Request and worker threads are not waited for: end the process without running static
    // destructors under their feet.
    ::_exit(status);
}
