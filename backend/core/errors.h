#pragma once
// The backend's failures. A CheckError carries an operator message; a DeviceCommandError is a
// CheckError raised when an external command ended with a non-zero status, and keeps the tail of
// that command's output as `details`. Every other failure is a std::runtime_error whose text
// names the cause. The job runner is the one place that turns them into STATE.
#include <stdexcept>
#include <string>
#include <string_view>

namespace brisolt {

struct CheckError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct DeviceCommandError : CheckError {
    // `output` is the command's failure text (stderr, else stdout, else "Command failed").
    explicit DeviceCommandError(const std::string& output);
    std::string details;  // last 3000 code points of `output`
};

// The operator message chosen on the whole output (not the shortened details).
std::string device_command_message(const std::string& output);

// What a failed job left the device in, for the page to tell the operator (STATE's `fault`):
// an action notes it, on the worker thread that runs it, as it learns it (before a write the
// board is untouched; during the write its program is incomplete...); the job runner publishes
// the last note with the failure and forgets it when the next job begins. A job that fails
// without a note publishes "".
void note_fault(std::string_view fault);
std::string noted_fault();
void forget_fault();

}  // namespace brisolt
