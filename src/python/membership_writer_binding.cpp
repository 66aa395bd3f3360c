// Membership files written from node names and labels: TSV, CSV, JSON.
#include "engine_parts.hpp"

void bind_membership_writer(pybind11::module_& /*m*/) {}
