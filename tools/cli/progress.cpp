/*
 * Draws a one-line progress bar on standard error from a thread of its own. The constructor starts
 * the thread, which waits out showAfter_, then repeatedly polls the state, formats it with line()
 * and draws it. mutex_ guards stop_, shown_ and the terminal line, and wake_ ends either wait
 * early when the destructor sets stop_.
 */
#include "progress.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>

namespace vtcli {
namespace {

// Redraws per second: smooth enough to look alive, rare enough to cost nothing.
constexpr std::chrono::milliseconds kRedraw(200);
// Below this share done the time left is a guess too wild to print.
constexpr double kEstimateFrom = 0.02;

// Rounds before splitting, so 59.6 s reads "1:00" and not "0:60"; 3725 s reads "1:02:05".
std::string durationText(double seconds) {
    const long long s = std::llround(seconds);
    char buf[64];
    if (s >= 3600) std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    else std::snprintf(buf, sizeof buf, "%lld:%02lld", s / 60, s % 60);
    return buf;
}

}  // namespace

bool ProgressBar::wanted(bool quiet) { return !quiet && ::isatty(STDERR_FILENO) == 1; }

std::string ProgressBar::line(const ProgressState& state, double elapsedS, int width) {
    // A fraction that is NaN or infinite counts as 0, and the rest is clamped, so the casts and
    // the division below get sound numbers.
    const double f = std::isfinite(state.fraction) ? std::fmin(std::fmax(state.fraction, 0.0), 1.0) : 0.0;
    const int filled = static_cast<int>(std::floor(f * width));
    std::string bar = "[";
    for (int i = 0; i < width; ++i) bar += i < filled ? "#" : "-";
    bar += "]";
    char pct[16];
    std::snprintf(pct, sizeof pct, " %3d%%", static_cast<int>(std::floor(f * 100.0)));
    std::string text = bar + pct;
    // Assumes the rest goes at the average pace so far: a quarter done after 10 s leaves 10 * 0.75
    // / 0.25 = 30 s. The lower bound also keeps f = 0 out of the divisor.
    if (f >= kEstimateFrom && f < 1.0) text += "  剩余约 " + durationText(elapsedS * (1.0 - f) / f);
    else text += "  已用 " + durationText(elapsedS);
    if (!state.label.empty()) text += "  " + state.label;
    return text;
}

ProgressBar::ProgressBar(bool enabled, Poll poll, std::chrono::milliseconds showAfter)
    : poll_(std::move(poll)), start_(std::chrono::steady_clock::now()), showAfter_(showAfter) {
    if (enabled && wanted(false)) thread_ = std::thread([this] { run(); });
}

ProgressBar::~ProgressBar() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    // The join must come after the lock is released, since run() needs it to leave its wait, and
    // before the clearing, so that no redraw can follow it.
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    clearLocked();
}

void ProgressBar::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Work that ends within the delay returns here with nothing drawn.
    if (wake_.wait_for(lock, showAfter_, [this] { return stop_; })) return;
    while (!stop_) {
        // Polling happens unlocked, so a slow poll holds up neither printAbove nor the stop
        // request. The callback runs on this thread and must be fit for that. stop_ is read again
        // after relocking, as it may have changed meanwhile.
        lock.unlock();
        const ProgressState state = poll_();
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        const std::string text = line(state, elapsed);
        lock.lock();
        if (stop_) break;
        drawLocked(text);
        wake_.wait_for(lock, kRedraw, [this] { return stop_; });
    }
}

void ProgressBar::drawLocked(const std::string& text) {
    // Carriage return, the line, and erase to its end: no scrolling, no leftovers.
    std::fprintf(stderr, "\r%s\033[K", text.c_str());
    std::fflush(stderr);
    shown_ = true;
}

void ProgressBar::clearLocked() {
    if (!shown_) return;
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    shown_ = false;
}

// `print` runs with the mutex held, which keeps redraws out of its output; it must not call
// printAbove itself, as the mutex is not recursive. The bar returns with the thread's next redraw.
void ProgressBar::printAbove(const std::function<void()>& print) {
    std::lock_guard<std::mutex> lock(mutex_);
    clearLocked();
    print();
    std::fflush(stderr);
}

}  // namespace vtcli
