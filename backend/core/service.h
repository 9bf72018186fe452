#pragma once
// The program's entry: the command line and its three modes.
#include <filesystem>
#include <functional>

#include "backend/core/backend.h"
#include "backend/core/job.h"
#include "backend/core/watch.h"

namespace brisolt {

struct Modes {
    DispatchTable table;
    // The release check; returns the exit status. Empty: the mode is not available.
    std::function<int(Backend&)> check_release;
    // Run by the service before its first job, and after its last once the loop has ended
    // (after "quit", or with the shell gone). Either may be empty.
    std::function<void(Backend&)> service_starting;
    std::function<void(Backend&)> service_ended;
    // The remotes half of the device watch; empty: the service watches the serial ports only.
    RemoteTracking tracking;
};

// Chooses the mode from the first argument and runs it; returns the exit status.
int backend_main(int argc, char** argv, const Modes& modes);

}  // namespace brisolt
