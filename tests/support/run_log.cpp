/*
 * Reads back the command runner's log, one JSON object per line, and judges time-outs from it. The
 * file is parsed again on every call, so a test sees what has been noted up to then.
 * KilledAtItsTimeOut works on a single record and compares only times the log itself holds.
 */
#include "tests/support/run_log.h"

#include <algorithm>
#include <sstream>

#include "backend/core/json.h"
#include "tests/support/process.h"

namespace brisolt::test {

std::vector<RunRecord> RunLog::records() const {
    std::vector<RunRecord> out;
    // No file yet counts as no commands noted.
    if (!fs::exists(file_)) return out;
    std::istringstream lines(read_file(file_));
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        const Json entry = parse_json(line);
        RunRecord r;
        r.argv = entry["argv"].get<std::vector<std::string>>();
        r.pid = entry["pid"].get<pid_t>();
        r.limit = std::chrono::milliseconds(entry["limit_ms"].get<long long>());
        r.started = std::chrono::nanoseconds(entry["started_ns"].get<long long>());
        // A null here means no kill at a time-out, and `killed` stays empty.
        if (!entry["killed_ns"].is_null())
            r.killed = std::chrono::nanoseconds(entry["killed_ns"].get<long long>());
        out.push_back(r);
    }
    return out;
}

// Compares whole arguments: "install" does not find a command that only has "install-r".
std::vector<RunRecord> RunLog::records_with(const std::string& word) const {
    std::vector<RunRecord> out;
    for (const auto& r : records())
        if (std::find(r.argv.begin(), r.argv.end(), word) != r.argv.end()) out.push_back(r);
    return out;
}

::testing::AssertionResult KilledAtItsTimeOut(const RunRecord& record,
                                              std::chrono::milliseconds limit) {
    std::string command;
    for (const auto& a : record.argv) command += (command.empty() ? "" : " ") + a;
    if (record.limit != limit)
        return ::testing::AssertionFailure()
               << command << ": its limit was " << record.limit.count() << " ms, not "
               << limit.count() << " ms";
    if (!record.killed)
        return ::testing::AssertionFailure() << command << ": not killed at a time-out";
    // Compared in nanoseconds, so 1999.9 ms fails a limit of 2000 ms and the message shows 1999. A
    // late kill passes, since there is no upper bound.
    const auto ran = *record.killed - record.started;
    if (ran < limit)
        return ::testing::AssertionFailure()
               << command << ": killed "
               << std::chrono::duration_cast<std::chrono::milliseconds>(ran).count()
               << " ms after it started, before its limit of " << limit.count() << " ms";
    return ::testing::AssertionSuccess();
}

}  // namespace brisolt::test
