/*
 * Picks the operator's message for a failed device command by searching its output, and keeps a
 * fault note separately for each thread.
 */
#include "backend/core/errors.h"

#include "backend/core/text.h"
#include "backend/core/texts.h"

namespace brisolt {

namespace {
constexpr size_t kDetailsCodePoints = 3000;
}

std::string device_command_message(const std::string& output) {
    if (output.find("SecurityException") != std::string::npos ||
        output.find("Permission Denial") != std::string::npos)
        return core_texts::kAndroidRefused;
    return core_texts::kUsbCommandFailed;
}

namespace {
// One job runs on one worker thread at a time, start to end.
thread_local std::string job_fault;
}  // namespace

void note_fault(std::string_view fault) {
    job_fault = fault;
}

// Returns the calling thread's own note, so it must be called on the thread that ran the job;
// another thread would see its own, "" by default.
std::string noted_fault() {
    return job_fault;
}

void forget_fault() {
    job_fault.clear();
}

DeviceCommandError::DeviceCommandError(const std::string& output)
    : CheckError(device_command_message(output)),
      details(last_code_points(output, kDetailsCodePoints)) {}

}  // namespace brisolt
