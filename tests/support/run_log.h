#pragma once
// What the command runner of a test build noted about the commands it ran (BRISOLT_RUN_LOG, see
// backend/core/run.h): a test of a time-out judges it from these, the runner's own readings of
// its steady clock, never from a clock of the test's, which a loaded machine puts off by seconds.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brisolt::test {

struct RunRecord {
    std::vector<std::string> argv;
    pid_t pid = -1;
    std::chrono::milliseconds limit{};
    std::chrono::nanoseconds started{};                // when the runner started the command
    std::optional<std::chrono::nanoseconds> killed{};  // when it killed it at its time-out
};

// A file for the runner's record, in a folder of the test's, and the environment that names it.
class RunLog {
  public:
    explicit RunLog(std::filesystem::path file) : file_(std::move(file)) {}
    const std::filesystem::path& file() const { return file_; }
    std::map<std::string, std::string> env() const { return {{"BRISOLT_RUN_LOG", file_.string()}}; }
    // Every command noted so far, in the order they ended (a command that was not waited for:
    // when it started).
    std::vector<RunRecord> records() const;
    // Those whose command line holds `word`.
    std::vector<RunRecord> records_with(const std::string& word) const;

  private:
    std::filesystem::path file_;
};

// The runner killed the command at its time-out of `limit`: it was killed, its limit was
// `limit`, and no sooner than `limit` after the runner started it.
::testing::AssertionResult KilledAtItsTimeOut(const RunRecord& record,
                                              std::chrono::milliseconds limit);

}  // namespace brisolt::test
