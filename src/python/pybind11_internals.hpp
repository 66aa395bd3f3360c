// The pybind11 releases whose internals the modules' own code was checked against. The guard in
// front of the dispatcher (dispatch_guard.hpp) repeats pybind11's argument matching and refusal
// message from its function records, the edge list reader (edge_input.hpp) reads how far the
// standard conversion of a sequence got, and the check of an instance's construction
// (initialised_only.hpp) reads pybind11's instance layout: none of that is pybind11's public
// interface, and a new release may change any of it without notice. pyproject.toml and the
// requirements files pin the same releases.
#pragma once

#include <pybind11/pybind11.h>

namespace pybind11_internals {

// 3.0.2 to 3.1.0, final releases: PYBIND11_VERSION_HEX is major, minor, micro, release level
// (0xF for a final release) and serial, one byte, one byte, one byte and two nibbles.
constexpr long oldest_checked = 0x030002F0L;
constexpr long newest_checked = 0x030100F0L;

static_assert(PYBIND11_VERSION_HEX >= oldest_checked && PYBIND11_VERSION_HEX <= newest_checked,
              "orvi-core reads pybind11's internals and was checked against pybind11 3.0.2 to "
              "3.1.0 only: build with one of those (pip install 'pybind11>=3.0.2,<=3.1.0'). To "
              "admit another release, build against it and pass test_refusal_messages.py, "
              "test_edge_input.py and test_initialised.py with it, then widen the range here, in "
              "pyproject.toml and in the requirements files.");

}  // namespace pybind11_internals
