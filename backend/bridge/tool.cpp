// The flashing tool, reached through the backend's own executable in its --flash-tool mode.
#include <algorithm>

#include "backend/bridge/bridge.h"
#include "backend/bridge/texts.h"
#include "backend/core/errors.h"
#include "backend/core/os.h"
#include "backend/core/paths.h"
#include "backend/core/run.h"
#include "backend/core/settings.h"

namespace brisolt {

// The limits fall back in steps: for "write-flash", the setting "bridge-write-flash" is looked up
// with the general "bridge" value as its default, and that value itself defaults to 180 seconds.
std::chrono::milliseconds bridge_tool_timeout(std::string_view command) {
    const auto every = settings::tool_timeout("bridge", kBridgeToolTimeout);
    if (command.empty()) return every;
    return settings::tool_timeout("bridge-" + std::string(command), every);
}

// The general "bridge" setting plays no part here, so shortening it leaves the reset at its own
// limit.
std::chrono::milliseconds bridge_reset_timeout() {
    return settings::tool_timeout("bridge-reset", kBridgeResetTimeout);
}

std::string bridge_tool(const std::string& port, const std::vector<std::string>& args,
                        std::optional<std::chrono::milliseconds> timeout,
                        std::function<void(std::string_view)> on_output) {
    // Taken afresh on every call, so that a board unplugged between two commands is caught
    // before the next one starts.
    const auto ports = matching_paths(settings::port_patterns());
    if (std::find(ports.begin(), ports.end(), port) == ports.end())
        throw CheckError(bridge_texts::kAbsent);

    std::vector<std::string> command{os::executable_path().string(),
                                     "--flash-tool",
                                     "--chip",
                                     "esp32p4",
                                     "--port",
                                     port,
                                     "--baud",
                                     "230400",
                                     "--after",
                                     "no-reset"};
    // The caller's arguments come last, so an --after among them overrides the no-reset above;
    // final_reset relies on this order to end with a hard reset.
    command.insert(command.end(), args.begin(), args.end());
    // An empty list gets the general limit. The first argument is taken as the command's name, so
    // a call that starts with an option, as final_reset does with --after, has to pass its own
    // timeout.
    const auto limit = timeout ? *timeout : bridge_tool_timeout(args.empty() ? "" : args.front());
    return run(command, {.timeout = limit, .on_output = std::move(on_output)});
}

}  // namespace brisolt
