#pragma once
// The Python module's check of a rectification and refinement of a
// calibration (check.cpp).

#include <pybind11/pybind11.h>

namespace stereo_rectify_python {

// check and refine.
void bind_check(pybind11::module_& m);

}  // namespace stereo_rectify_python
