// A stop check that long-running engine work polls every few milliseconds: the caller's
// function may throw, which unwinds the engine (every structure it holds is released on the
// way out). The engine counts its work in units (entries or pairs handled) and calls the
// function once per `interval` units, so the check itself costs nothing measurable.
#pragma once

#include <cstdint>

class StopCheck {
public:
    using Function = void (*)(void* context);

    StopCheck() = default;
    StopCheck(Function function, void* context) : function_(function), context_(context) {}

    // Records `units` of work done; polls the caller once a full interval has passed.
    void tick(std::uint64_t units = 1) {
        done_ += units;
        if (done_ >= interval) poll();
    }

    void poll() {
        done_ = 0;
        if (function_ != nullptr) function_(context_);
    }

    // About a millisecond of the engine's work.
    static constexpr std::uint64_t interval = std::uint64_t{1} << 18;

private:
    Function function_ = nullptr;
    void* context_ = nullptr;
    std::uint64_t done_ = 0;
};
