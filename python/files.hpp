#pragma once
// The Python module's functions over files (files.cpp).

#include <pybind11/pybind11.h>

namespace stereo_rectify_python {

// rectify_files, check_outputs and read_pair_list.
void bind_files(pybind11::module_& m);

}  // namespace stereo_rectify_python
