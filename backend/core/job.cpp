/*
 * Looks up the requested action and takes one of two paths. Quiet actions run with their failures
 * swallowed and leave the phase alone; the others report through phase, message, diagnostic and
 * fault. Both paths end by clearing busy.
 */
#include "backend/core/job.h"

#include "backend/core/errors.h"
#include "backend/core/texts.h"

namespace brisolt {

void job(Backend& backend, const DispatchTable& table, const JobRequest& request) {
    const Action* action = table.find(request.action);
    // An unknown action, or one that does not run as a job, fails this test and is refused below,
    // where the refusal becomes phase "error".
    if (action && action->runs_job && action->phases == Phases::Quiet) {
        try {
            if (action->handler) action->handler(backend, request);
        } catch (...) {
            // Quiet: what it could not learn leaves STATE as it was.
        }
        backend.update({{"busy", false}});
        return;
    }
    try {
        // Runs before the action is checked, so even a refused request clears the previous
        // diagnostic and fault.
        forget_fault();
        backend.update({{"diagnostic", ""}, {"fault", ""}});
        if (!action || !action->runs_job) throw CheckError(core_texts::kUnknownAction);
        if (!action->handler)
            throw std::runtime_error(request.action + core_texts::kNotInThisBuild);
        if (action->phases == Phases::Scan)
            backend.update({{"phase", "detecting"}, {"message", ""}});
        action->handler(backend, request);
        // Skipped when the handler throws, so a failed scan goes from "detecting" to "error",
        // never through "ready".
        if (action->phases == Phases::Scan) backend.update({{"phase", "ready"}, {"progress", 0}});
    } catch (const DeviceCommandError& e) {
        // Caught ahead of std::exception because this handler alone fills diagnostic, from
        // e.details.
        backend.update({{"phase", "error"},
                        {"progress", 0},
                        {"message", e.what()},
                        {"diagnostic", e.details},
                        {"fault", noted_fault()}});
    } catch (const std::exception& e) {
        backend.update({{"phase", "error"},
                        {"progress", 0},
                        {"message", e.what()},
                        {"diagnostic", ""},
                        {"fault", noted_fault()}});
    } catch (...) {
        backend.update({{"phase", "error"},
                        {"progress", 0},
                        {"message", core_texts::kUnexpectedFailure},
                        {"diagnostic", ""},
                        {"fault", noted_fault()}});
    }
    backend.update({{"busy", false}});
}

}  // namespace brisolt
