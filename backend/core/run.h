#pragma once
// The external-command runner. Programs are started directly (posix_spawn, never a shell) with
// the backend's environment, working folder and standard input; both outputs are read together
// so that neither pipe can fill and block the program.
#include <chrono>
#include <string>
#include <vector>

namespace brisolt {

// Runs `args` (program first) and returns its standard output, decoded as UTF-8 with CR LF and
// lone CR turned into LF.
//  - output that is not valid UTF-8: CheckError;
//  - the time-out passes: the program itself is killed and waited for, and a runtime_error names
//    the command and the limit in seconds;
//  - the program cannot be started: runtime_error naming the cause;
//  - non-zero exit status or a signal: DeviceCommandError built from stderr, else stdout, else
//    "Command failed".
std::string run(const std::vector<std::string>& args,
                std::chrono::milliseconds timeout = std::chrono::seconds(25));

// Strict UTF-8 check (no overlong forms, no surrogates, nothing past U+10FFFF).
bool valid_utf8(const std::string& bytes);
// CR LF and lone CR become LF.
std::string normalize_newlines(const std::string& text);

}  // namespace brisolt
