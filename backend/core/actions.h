#pragma once
// The API's actions, in one table: per action, whether the request must carry confirm: true,
// which phases the job runner sets around it, whether it runs as a job at all ("quit" is the
// server's own), and the handler that runs it. The request validation and the job runner both
// read it; main() wires the handlers of the parts it is built with.
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisolt {

class Backend;

struct JobRequest {
    std::string action;
    std::string serial;       // adb serial, or the bridge's serial port
    std::string expected_id;  // the bridge identity the operator confirmed
};

using Handler = std::function<void(Backend&, const JobRequest&)>;

// What the job runner writes around the handler. Scan: phase "detecting" and an empty message
// before, phase "ready" and progress 0 after a handler that returned. Quiet: nothing at all, not
// even the emptied diagnostic and fault of every other job, and a failure is not reported (the
// handler publishes only what it learnt); busy is cleared as always.
enum class Phases { None, Scan, Quiet };

struct Action {
    std::string_view name;
    bool needs_confirm;
    Phases phases;
    bool runs_job;
    Handler handler;  // empty: the job fails with "<action> is not available in this build"
};

class DispatchTable {
  public:
    // The seven actions, no handler wired.
    DispatchTable();
    // The seven actions with these handlers; a name that is not an action is a programming error
    // (std::logic_error).
    DispatchTable(std::initializer_list<std::pair<std::string_view, Handler>> handlers);

    // The handler slot of an action, to wire it (std::logic_error for an unknown name).
    Handler& operator[](std::string_view name);
    // The action of that name, or nullptr.
    const Action* find(std::string_view name) const;

  private:
    std::vector<Action> actions_;
};

}  // namespace brisolt
