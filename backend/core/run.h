#pragma once
// The external-command runner. Programs are started directly (posix_spawn, never a shell) with
// the backend's environment and working folder, the null device as standard input (read-only),
// each in a process group of its own; both outputs are read together so that neither pipe can
// fill and block the program.
//
// A run is three steps: spawn, drain the outputs until they close or the deadline passes, and
// reap. At the deadline the whole process group is killed (a one-file flashing tool runs as a
// bootloader and its child, and both must stop writing and let go of the port), then the
// program itself is waited for.
//
// A test build can have the runner note every command it started (settings::run_log): when it
// started it and when it killed it at its time-out, on the clock its deadline runs on, so that a
// test of a time-out judges what the runner did and not a wall clock of its own.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace brisolt {

struct RunOptions {
    enum class Output {
        Capture,  // read through a pipe and returned
        Discard,  // sent to the null device
    };
    // How long the program may take, from its start to its end.
    std::chrono::milliseconds timeout = std::chrono::seconds(25);
    Output out = Output::Capture;
    Output err = Output::Capture;
    // false: start the program and return at once; it is reaped in the background and its
    // outcome is not looked at (only with both outputs discarded).
    bool wait = true;
    // Look the program up in PATH when it has no slash.
    bool search_path = false;
    // Called on the runner's thread with each piece of standard output as it arrives (raw
    // bytes, cut anywhere), for a caller that follows a long command's own progress; the whole
    // output is still captured and returned as above.
    std::function<void(std::string_view)> on_output = {};
};

// Runs `args` (program first) and returns its standard output, decoded as UTF-8 with terminal
// control sequences removed (strip_terminal_escapes) and CR LF and lone CR turned into LF; the
// failure texts below are decoded alike, except that a byte that is not UTF-8 becomes U+FFFD.
//  - standard output of a program that succeeded that is not valid UTF-8: CheckError;
//  - the time-out passes: the program's process group is killed, the program waited for, and a
//    runtime_error names the command and the limit in seconds;
//  - the program cannot be started: runtime_error naming the cause;
//  - non-zero exit status or a signal: DeviceCommandError built from stderr, else stdout, else
//    "Command failed".
std::string run(const std::vector<std::string>& args, const RunOptions& options = {});

}  // namespace brisolt
