/*
 * Keeps a background thread that watches a device-listing child process and the serial ports, and
 * hands each changed result to the backend. The thread sleeps until a resume sets the wanted flag,
 * then runs one watch session until that flag falls, and reports itself at rest. The flags are
 * shared under the mutex, while a pipe interrupts the poll, which a condition variable cannot do.
 * The last published value is touched only by the thread once it runs, so it needs no lock.
 */
#include "backend/core/watch.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "backend/core/os.h"
#include "backend/core/paths.h"

namespace brisolt {

namespace {

using Clock = std::chrono::steady_clock;

// More than any device list could hold: output that grows past it is no report.
constexpr size_t kMaxPending = 1 << 20;

// Rounded up, so that 0.4 ms left gives 1 and not a zero timeout that would spin until the
// deadline. The clamp to 0..60000 keeps a passed deadline from becoming negative, which poll takes
// as "wait for ever", and makes the cast to int fit.
int milliseconds_until(Clock::time_point when) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now()).count();
    return static_cast<int>(std::max<long long>(0, std::min<long long>(left, 60000)));
}

}  // namespace

Watch::Watch(Backend& backend, RemoteTracking tracking, std::vector<std::string> port_patterns)
    : backend_(backend),
      tracking_(std::move(tracking)),
      patterns_(std::move(port_patterns)),
      shown_(Json(nullptr)) {
    // Both ends are non-blocking: the thread drains the pipe until it is empty, and a writer may
    // hold the mutex.
    os::make_pipe(wake_);
    ::fcntl(wake_[0], F_SETFL, ::fcntl(wake_[0], F_GETFL) | O_NONBLOCK);
    ::fcntl(wake_[1], F_SETFL, ::fcntl(wake_[1], F_GETFL) | O_NONBLOCK);
    // Started last, since the loop uses the members set above.
    thread_ = std::thread([this] { loop(); });
}

Watch::~Watch() {
    stop();
    ::close(wake_[0]);
    ::close(wake_[1]);
}

void Watch::wake() {
    const char byte = 0;
    // A full pipe already wakes the thread.
    [[maybe_unused]] const ssize_t ignored = ::write(wake_[1], &byte, 1);
}

void Watch::pause() {
    std::unique_lock<std::mutex> lock(mutex_);
    want_ = false;
    wake();
    // If the thread has not yet acted on a resume, it is still at rest and this returns at once;
    // the loop then finds the flag down and starts nothing.
    changed_.wait(lock, [this] { return resting_; });
}

void Watch::resume() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (quit_) return;
    want_ = true;
    changed_.notify_all();
}

void Watch::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
        want_ = false;
        changed_.notify_all();
    }
    // The notification reaches a thread waiting in loop(), the byte one blocked in poll.
    wake();
    if (thread_.joinable()) thread_.join();
}

bool Watch::wanted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return want_;
}

void Watch::loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return quit_ || want_; });
        if (quit_) return;
        resting_ = false;
        // Released for the whole session, so that pause() and stop() can change the flags
        // meanwhile.
        lock.unlock();
        watch_once();
        lock.lock();
        resting_ = true;
        changed_.notify_all();
    }
}

void Watch::publish(const Json& remotes, const Json& ports) {
    const Json attached = remotes.is_null() && ports.is_null()
                              ? Json(nullptr)
                              : Json{{"remotes", remotes}, {"ports", ports}};
    if (shown_ && *shown_ == attached) return;
    shown_ = attached;
    backend_.update({{"attached", attached}});
}

void Watch::watch_once() {
    char buf[4096];
    // Drops bytes left by earlier wakes. A pause whose byte is lost here is still seen, because
    // wanted() is asked before the first poll.
    while (::read(wake_[0], buf, sizeof buf) > 0) {
    }
    // Until the child's first report, the remotes are what was last seen.
    Json remotes = shown_->is_null() ? Json(nullptr) : shown_->at("remotes");
    os::TiedChild child;
    std::string pending;
    bool first_report_due = false;
    const Clock::time_point first_report_by = Clock::now() + kFirstReport;
    // Ends the remotes half only; the ports go on. Clearing the due flag also lifts the hold on
    // the first publication.
    const auto remotes_failed = [&] {
        os::end_tied_child(child);
        pending.clear();
        first_report_due = false;
        remotes = nullptr;
    };
    if (tracking_.command) {
        try {
            child = os::start_tied_child(tracking_.command(backend_));
            first_report_due = true;
        } catch (const std::exception&) {
            remotes = nullptr;
        }
    } else {
        remotes = nullptr;
    }

    os::PortEvents events(patterns_);
    const auto list_ports = [&] {
        if (!events.working()) return Json(nullptr);
        Json ports = Json::array();
        for (const auto& path : matching_paths(patterns_)) ports.push_back(path);
        return ports;
    };
    Json ports = list_ports();
    // Nothing shown yet: the first value waits for the child's first report (or its failure),
    // so that the remotes are not shown as not watched while adb starts.
    const auto show = [&] {
        if (!(first_report_due && shown_->is_null())) publish(remotes, ports);
    };
    show();

    while (wanted()) {
        const auto relist = events.working() ? events.relist_every() : std::chrono::milliseconds(0);
        // -1 waits without limit. With a relisting period of 2000 ms and 500 ms left for the first
        // report, the wait is 500.
        int timeout = relist.count() > 0 ? static_cast<int>(relist.count()) : -1;
        if (first_report_due) {
            const int left = milliseconds_until(first_report_by);
            timeout = timeout < 0 ? left : std::min(timeout, left);
        }
        // poll ignores a negative descriptor, so a half that has none stays in the array without
        // effect.
        pollfd fds[3] = {{wake_[0], POLLIN, 0},
                         {child.out, POLLIN, 0},
                         {events.working() ? events.fd() : -1, POLLIN, 0}};
        if (::poll(fds, 3, timeout) < 0 && errno != EINTR) break;
        if (fds[0].revents)
            while (::read(wake_[0], buf, sizeof buf) > 0) {
            }
        if (child.out >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t n = ::read(child.out, buf, sizeof buf);
            if (n > 0) {
                pending.append(buf, static_cast<size_t>(n));
                try {
                    if (auto list = tracking_.take(pending)) {
                        remotes = std::move(*list);
                        first_report_due = false;
                    }
                    // Measured after the complete reports are taken off, so it bounds the
                    // unfinished remainder, not the total output.
                    if (pending.size() > kMaxPending) remotes_failed();
                } catch (const std::exception&) {
                    remotes_failed();
                }
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                remotes_failed();  // the child ended: its server went away, or it never ran
            }
        }
        // Checked after the read, so a report that arrives in this same round still counts.
        if (first_report_due && Clock::now() >= first_report_by) remotes_failed();
        if (fds[2].revents) events.drain();
        if (fds[2].revents || relist.count() > 0) ports = list_ports();
        show();
    }
    os::end_tied_child(child);
}

}  // namespace brisolt
