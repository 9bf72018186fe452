#pragma once
// The job runner: runs one action on a worker thread and records its outcome in STATE.
#include <functional>
#include <map>
#include <string>

#include "backend/core/backend.h"

namespace brisolt {

struct JobRequest {
    std::string action;
    std::string serial;       // adb serial, or the bridge's serial port
    std::string expected_id;  // the bridge identity the operator confirmed
};

using Handler = std::function<void(Backend&, const JobRequest&)>;
// Action name -> handler. main() wires the handlers of the parts it is built with; an action
// of the API with no handler fails with "<action> is not available in this build".
using DispatchTable = std::map<std::string, Handler>;

// Never fails: any failure becomes phase "error", and busy is cleared last in every case.
void job(Backend& backend, const DispatchTable& table, const JobRequest& request);

}  // namespace brisolt
