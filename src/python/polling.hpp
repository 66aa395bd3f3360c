// What the bindings run when the engine polls its stop check (stop_check.hpp): Python's signal
// handlers, so that Ctrl-C stops the engine with KeyboardInterrupt, and optionally a progress
// function. Only the main thread runs signal handlers, so other threads take the GIL for them
// never, and for a progress function only.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <cstdint>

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
// and progress(stage, done, total) at most every `report_period`, wherever it runs. Made and
// destroyed with the GIL held; a progress function's exception stops the engine like Ctrl-C.
class Polling {
public:
    static constexpr auto report_period = std::chrono::milliseconds(100);

    explicit Polling(py::object progress = py::none())
        : signals_(on_main_thread()), progress_(std::move(progress)) {
        if (progress_.is_none()) progress_ = py::object();
        if (signals_ || progress_) stop_ = StopCheck(&Polling::poll, this);
    }
    Polling(const Polling&) = delete;
    Polling& operator=(const Polling&) = delete;

    StopCheck& stop() { return stop_; }

private:
    static void poll(void* context) {
        auto& self = *static_cast<Polling*>(context);
        py::gil_scoped_acquire gil;
        if (self.signals_) run_signal_handlers(nullptr);
        const StopCheck::Clock::time_point now = StopCheck::Clock::now();
        if (!self.progress_ || now - self.last_report_ < report_period) return;
        self.last_report_ = now;
        const StopCheck::Progress& progress = self.stop_.progress();
        if (*progress.stage == '\0') return;  // nothing reported yet
        self.progress_(progress.stage, progress.done, progress.total);
    }

    bool signals_;
    py::object progress_;
    StopCheck stop_;
    StopCheck::Clock::time_point last_report_ = StopCheck::Clock::now();
};

}  // namespace polling
