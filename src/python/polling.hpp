// What the bindings run when the engine polls its stop check (stop_check.hpp): Python's signal
// handlers, so that Ctrl-C stops the engine with KeyboardInterrupt, and optionally a progress
// function. Only the main thread runs signal handlers, so other threads take the GIL for them
// never, and for a progress function only.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "engine/stop_check.hpp"

namespace polling {

namespace py = pybind11;

// Runs pending signal handlers; a handler's exception stops the engine. The GIL is held.
inline void run_signal_handlers(void*) {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// The same from a thread that released the GIL.
inline void run_signal_handlers_without_gil(void*) {
    py::gil_scoped_acquire gil;
    run_signal_handlers(nullptr);
}

// Whether this thread is the one that runs signal handlers. Asked of the threading module if it
// was loaded, never importing it; without it, the answer errs towards polling.
inline bool on_main_thread() {
    const auto threading =
        py::reinterpret_steal<py::object>(PyImport_GetModule(py::str("threading").ptr()));
    if (!threading) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return true;
    }
    const py::object main = threading.attr("main_thread")();
    return main.attr("ident").cast<unsigned long>() == PyThread_get_thread_ident();
}

// A stop check for engine work that runs without the GIL: signal handlers on the main thread,
// and progress(stage, done, total) wherever it runs: nothing in the first `report_period`, so
// that a short run draws no bar; then a count at most every `report_period`, and at once every
// pass of a staged bar (those passed over before the first report included, so that its count
// goes 1, 2, ... with none left out) and the end of any bar. Made and destroyed with the GIL
// held; a progress function's exception stops the engine like Ctrl-C.
class Polling {
public:
    static constexpr auto report_period = std::chrono::milliseconds(100);

    explicit Polling(py::object progress = py::none())
        : signals_(on_main_thread()), progress_(std::move(progress)) {
        if (progress_.is_none()) progress_ = py::object();
        if (signals_ || progress_) stop_ = orvi::StopCheck(&Polling::poll, this);
    }
    Polling(const Polling&) = delete;
    Polling& operator=(const Polling&) = delete;

    orvi::StopCheck& stop() { return stop_; }

private:
    static void poll(void* context) {
        auto& self = *static_cast<Polling*>(context);
        py::gil_scoped_acquire gil;
        if (self.signals_) run_signal_handlers(nullptr);
        if (!self.progress_) return;
        const orvi::StopCheck::Progress progress = self.stop_.progress();
        if (*progress.stage == '\0') return;  // nothing reported yet
        const orvi::StopCheck::Clock::time_point now = orvi::StopCheck::Clock::now();
        if (now - self.start_ < report_period) return;
        const bool at_once = progress.staged || progress.done == progress.total;
        if (!at_once && now - self.last_report_ < report_period) return;
        const bool same_bar = std::strcmp(progress.stage, self.shown_.stage) == 0 &&
                              progress.total == self.shown_.total;
        if (same_bar && progress.done == self.shown_.done) return;
        std::uint64_t first = progress.done;
        if (progress.staged) {
            first = same_bar && self.shown_.done < progress.done ? self.shown_.done + 1 : 1;
            first = std::min(first, progress.done);
        }
        self.last_report_ = now;
        for (std::uint64_t done = first; done <= progress.done; ++done) {
            self.shown_ = {progress.stage, done, progress.total, progress.staged};
            self.progress_(progress.stage, done, progress.total);
        }
    }

    bool signals_;
    py::object progress_;
    orvi::StopCheck stop_;
    orvi::StopCheck::Progress shown_;  // the last report passed to progress_
    const orvi::StopCheck::Clock::time_point start_ = orvi::StopCheck::Clock::now();
    orvi::StopCheck::Clock::time_point last_report_ = start_;
};

}  // namespace polling
