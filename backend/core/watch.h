#pragma once
// The device watch: while no job runs, what is attached as it comes and goes, published as
// STATE's `attached` ({"remotes": R, "ports": P}, each null while its half does not work; null
// while neither does). Two halves, fed by events rather than by asking again:
//  - remotes: a long-lived child that reports the whole device list on every change (adb's own
//    tracking, given by the Android part as a RemoteTracking);
//  - ports: the paths that match the serial-port patterns, listed again when the system reports
//    a change in their folders (os::PortEvents).
// Nothing watches during a job: pause() ends the child before the job's first command, resume()
// starts the watch again when it ends. Between the two `attached` keeps what it last showed;
// after a resume the first listing replaces it. It is updated only when its value changes, so
// that a reader can compare it cheaply. A half that fails (its program missing, refused by its
// check, output that is no listing, an end of its own) becomes null, silently, until the next
// resume tries it again.
//
// One thread of its own does all of it, the child's start included (on Linux the child is tied
// to the thread that started it); LOCK is taken only by Backend::update.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/core/backend.h"
#include "backend/core/json.h"

namespace brisolt {

struct RemoteTracking {
    // Run on the watch's thread before each start: raises when the half must not run now;
    // returns the command line of the child.
    std::function<std::vector<std::string>(Backend&)> command;
    // Takes every complete report off the front of `pending` and returns the last one as the
    // list to publish; nullopt when none is complete yet. Raises on output that is no report.
    std::function<std::optional<Json>(std::string& pending)> take;
};

class Watch {
  public:
    // The child's first report must come within this time after its start, or the half fails.
    static constexpr std::chrono::seconds kFirstReport{20};

    // Starts paused. An empty tracking leaves the remotes half null.
    Watch(Backend& backend, RemoteTracking tracking, std::vector<std::string> port_patterns);
    ~Watch();  // stop()
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // Returns once nothing of the watch runs (its child ended and waited for).
    void pause();
    // Returns at once; the watch starts again on its thread.
    void resume();
    // Ends the watch and its thread for good.
    void stop();

  private:
    void loop();
    // Runs the watch until it is paused or stopped.
    void watch_once();
    bool wanted();
    void publish(const Json& remotes, const Json& ports);
    void wake();

    Backend& backend_;
    RemoteTracking tracking_;
    std::vector<std::string> patterns_;
    int wake_[2] = {-1, -1};

    std::mutex mutex_;
    std::condition_variable changed_;
    bool want_ = false;
    bool quit_ = false;
    bool resting_ = true;        // the thread runs nothing of the watch
    std::optional<Json> shown_;  // what `attached` holds; nullopt: never published
    std::thread thread_;
};

}  // namespace brisolt
