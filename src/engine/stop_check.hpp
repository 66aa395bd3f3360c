// A stop check that long-running engine work polls: the caller's function may throw (to stop
// on Ctrl-C, say), which unwinds the engine; every structure the engine holds is released on the
// way out. The engine counts its work in units (pairs or neighbour entries handled); every
// `interval` units it reads the clock, and it calls the function once `period` has passed since
// the last call, so polling costs nothing measurable however expensive the function is.
// The engine also reports how far it has got, for the function to show; a pass of a staged bar
// and the end of any bar are passed on at once (a few calls a run).
#pragma once

#include <chrono>
#include <cstdint>

namespace orvi {

class StopCheck {
public:
    // A stage of the work ("graph", "sweeps", ...) and the steps of it done so far; `staged`:
    // each step is a pass of its own, to be shown in turn, rather than a count to glance at.
    struct Progress {
        const char* stage = "";
        std::uint64_t done = 0, total = 0;
        bool staged = false;
    };

    using Function = void (*)(void* context);
    using Clock = std::chrono::steady_clock;

    // About 0.1-1 ms of the engine's work between clock reads.
    static constexpr std::uint64_t interval = std::uint64_t{1} << 16;
    static constexpr Clock::duration period = std::chrono::milliseconds(25);

    StopCheck() = default;
    StopCheck(Function function, void* context)
        : function_(function), context_(context), last_(Clock::now()) {}

    // Records `units` of work done.
    void tick(std::uint64_t units = 1) {
        done_ += units;
        if (done_ >= interval) poll();
    }

    // How far a count has got (sweeps done of at most `total`). Its end (done == total) is
    // passed on at once, the others when the work next polls.
    void report(const char* stage, std::uint64_t done, std::uint64_t total) {
        record({stage, done, total, false});
    }
    // A pass of a stage done: every one is passed on at once, since a short pass would
    // otherwise fall between two polls and never be shown.
    void report_pass(const char* stage, std::uint64_t done, std::uint64_t total) {
        record({stage, done, total, true});
    }
    const Progress& progress() const { return progress_; }

    // Calls the function if a period has passed since the last call.
    void poll() {
        done_ = 0;
        if (function_ == nullptr) return;
        const Clock::time_point now = Clock::now();
        if (now - last_ < period) return;
        last_ = now;
        function_(context_);
    }

private:
    void record(const Progress& progress) {
        progress_ = progress;
        if (function_ != nullptr && (progress.staged || progress.done == progress.total))
            function_(context_);
    }

    Function function_ = nullptr;
    void* context_ = nullptr;
    Clock::time_point last_{};
    std::uint64_t done_ = 0;
    Progress progress_;
};

}  // namespace orvi
