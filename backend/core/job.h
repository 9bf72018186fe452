#pragma once
// The job runner: runs one action on a worker thread and records its outcome in STATE.
#include "backend/core/actions.h"
#include "backend/core/backend.h"

namespace brisolt {

// Never fails: any failure becomes phase "error", and busy is cleared last in every case.
void job(Backend& backend, const DispatchTable& table, const JobRequest& request);

}  // namespace brisolt
