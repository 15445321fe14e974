#pragma once
// Between Python objects and the library's: paths, NumPy images (viewed in
// place, returned without a copy), matrices and sizes. Failures raise
// ValueError naming the argument.

#include <optional>
#include <string>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <opencv2/core.hpp>

#include <stereo_rectify/stereo_rectify.hpp>

namespace stereo_rectify_python {

namespace py = pybind11;

// A path as the file system's bytes (os.fsencode): str, bytes or any
// path-like object; ValueError for a NUL character, which no path holds.
std::string path_text(const py::handle& path);

// A path back in the type it came in: bytes, or str with surrogate escapes
// for bytes that are not UTF-8 (os.fsdecode).
py::object path_object(const std::string& bytes, bool as_bytes);

// A uint8 or uint16 NumPy array of shape (H, W), (H, W, 1) (grey) or
// (H, W, 3) as a cv::Mat: a view of its memory wherever OpenCV can take it
// as it is (any row stride), else of a contiguous copy (a negative stride, a
// slice of the channels), which keep holds; name is the argument's, for the
// message.
struct ImageView {
    py::object keep;
    cv::Mat mat;
};
ImageView image_view(const py::handle& object, const char* name);

// The image as a NumPy array that owns it.
py::array as_array(cv::Mat image);

// A CV_64F matrix from anything NumPy turns into numbers: 1-D as one row,
// 2-D as it is; None as an empty matrix.
cv::Mat matrix_of(const py::object& object, const char* name);

// Sets a Python exception whose message may hold paths that are not UTF-8
// (as surrogate escapes, like os.fsdecode).
void set_error(PyObject* type, const std::string& message);

// The Rectifier options from their Python arguments.
stereo_rectify::Options options_of(const std::string& view, const std::string& interpolation,
                                   double scale, const py::object& fill,
                                   const py::object& image_size, bool zero_disparity,
                                   const std::string& projection);

// (width, height), or nothing for None.
std::optional<cv::Size> size_of(const py::object& object, const char* name);
py::object size_tuple(std::optional<cv::Size> size);

}  // namespace stereo_rectify_python
