// The parts of orvi_core._engine beside the graph itself, each bound in its own file: the
// graph of a file (names and pairs), edge-list files, the membership writer, Matrix Market files,
// edge columns read in place, names handled as whole buffers by the ranks of a distributed run,
// and the quality of a partition.
#pragma once

#include <pybind11/pybind11.h>

#include "engine/community_graph.hpp"

void bind_edge_file(pybind11::module_& m);
void bind_edge_list_files(pybind11::module_& m);
void bind_membership_writer(pybind11::module_& m);
void bind_rank_names(pybind11::module_& m);
void bind_matrix_market(pybind11::module_& m);
void bind_rank_part(pybind11::module_& m);
void bind_quality(pybind11::module_& m);
void bind_edge_columns(pybind11::module_& m, pybind11::class_<orvi::CommunityGraph>& graph);
