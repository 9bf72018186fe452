#include "backend/core/job.h"

#include "backend/core/errors.h"

namespace brisolt {

namespace {

const char* const kActions[] = {"scan", "install", "cloud", "bridge_inspect", "bridge_install"};

bool known_action(const std::string& action) {
    for (const char* a : kActions)
        if (action == a) return true;
    return false;
}

}  // namespace

void job(Backend& backend, const DispatchTable& table, const JobRequest& request) {
    try {
        backend.update({{"diagnostic", ""}});
        if (!known_action(request.action)) throw CheckError("Unknown action");
        auto handler = table.find(request.action);
        if (handler == table.end())
            throw std::runtime_error(request.action + " is not available in this build");
        if (request.action == "scan") backend.update({{"phase", "detecting"}, {"message", ""}});
        handler->second(backend, request);
        if (request.action == "scan") backend.update({{"phase", "ready"}, {"progress", 0}});
    } catch (const DeviceCommandError& e) {
        backend.update({{"phase", "error"},
                        {"progress", 0},
                        {"message", e.what()},
                        {"diagnostic", e.details}});
    } catch (const std::exception& e) {
        backend.update(
            {{"phase", "error"}, {"progress", 0}, {"message", e.what()}, {"diagnostic", ""}});
    } catch (...) {
        backend.update({{"phase", "error"},
                        {"progress", 0},
                        {"message", "Unexpected failure"},
                        {"diagnostic", ""}});
    }
    backend.update({{"busy", false}});
}

}  // namespace brisolt
