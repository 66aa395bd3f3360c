// Matrix Market coordinate files read into node names and edges.
#include "engine_parts.hpp"

void bind_matrix_market(pybind11::module_& /*m*/) {}
