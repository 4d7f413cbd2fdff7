// The progress bar of long work on a terminal: a line on standard error, redrawn a
// few times a second from a thread of its own, with what is being done and an
// estimate of the time left. It stays silent when standard error is not a terminal,
// when asked to be quiet, and for work that ends before it is worth showing.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace vtcli {

// What the bar shows: the share done in [0, 1] and a short label (the take).
struct ProgressState {
    double fraction = 0.0;
    std::string label;
};

class ProgressBar {
public:
    using Poll = std::function<ProgressState()>;

    // Shows nothing unless `enabled` and standard error is a terminal.
    ProgressBar(bool enabled, Poll poll, std::chrono::milliseconds showAfter = std::chrono::seconds(2));
    ~ProgressBar();  // clears the line
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    // Erases the bar while `print` writes to standard error, then draws it again.
    void printAbove(const std::function<void()>& print);

    // True when bars are drawn at all (standard error is a terminal and not quiet).
    static bool wanted(bool quiet);

    // The line for a state after `elapsedS` seconds, `width` columns of bar.
    static std::string line(const ProgressState& state, double elapsedS, int width = 30);

private:
    void run();
    void drawLocked(const std::string& text);
    void clearLocked();

    Poll poll_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::milliseconds showAfter_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    bool shown_ = false;
    std::thread thread_;
};

}  // namespace vtcli
