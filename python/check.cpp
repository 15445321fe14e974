/*
 * Binds two library functions into a Python module. check turns two Python images into views, runs
 * the library's check with the GIL released and returns a dict whose matches are an N x 5 float64
 * array. refine builds Options from keyword arguments, gathers (left, right) image pairs and
 * returns the refined calibration, also computed without the GIL. In both, every image is
 * converted while the GIL is held, since conversion reads Python objects, and only the C++ call
 * runs without it.
 */
#include "check.hpp"

#include <limits>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <stereo_rectify/stereo_rectify.hpp>

#include "conversions.hpp"

namespace py = pybind11;
namespace sr = stereo_rectify;

namespace stereo_rectify_python {

void bind_check(py::module_& m) {
    m.def(
        "check",
        [](const sr::Rectifier& rectifier, const py::object& left, const py::object& right) {
            const ImageView left_image = image_view(left, "left");
            const ImageView right_image = image_view(right, "right");
            sr::CheckResult result;
            {
                // Only the library call runs without the GIL; the dict and array below touch
                // Python objects and are built after release goes out of scope.
                py::gil_scoped_release release;
                result = sr::check(rectifier, left_image.mat, right_image.mat);
            }
            // The shape is fixed at five columns even with no matches, so an empty result is a 0 x
            // 5 array.
            py::array_t<double> matches({static_cast<py::ssize_t>(result.matches.size()),
                                         static_cast<py::ssize_t>(5)});
            auto rows = matches.mutable_unchecked<2>();
            for (std::size_t i = 0; i < result.matches.size(); ++i) {
                const sr::DyMatch& match = result.matches[i];
                // Column order x_left, y_left, x_right, y_right, dy, as the docstring lists it.
                const double values[5] = {match.left.x, match.left.y, match.right.x,
                                          match.right.y, match.dy};
                for (py::ssize_t j = 0; j < 5; ++j) {
                    rows(static_cast<py::ssize_t>(i), j) = values[j];
                }
            }
            py::dict summary;
            summary["matches"] = matches;
            summary["count"] = result.matches.size();
            summary["median_dy"] = result.median_dy;
            summary["median_abs_dy"] = result.median_abs_dy;
            summary["p90_abs_dy"] = result.p90_abs_dy;
            summary["enough"] = result.enough;
            return summary;
        },
        py::arg("rectifier"), py::arg("left"), py::arg("right"),
        R"(How well the rectifier rectifies this pair, as stereo-rectify-check measures it:
features matched between its two outputs, each match's vertical disparity
dy = y_right - y_left refined to sub-pixel, outliers beyond 4 median absolute
deviations dropped. A dict: matches (N x 5 float64: x_left, y_left, x_right,
y_right, dy in output pixels), count, median_dy, median_abs_dy, p90_abs_dy
(NaN without matches) and enough (at least 20 kept: the pair counts).)");
    m.def(
        "refine",
        [](const sr::Calibration& calibration, const py::iterable& pairs, const std::string& view,
           const std::string& interpolation, double scale, const py::object& image_size,
           bool zero_disparity, const std::string& projection) {
            // The fills are passed as (0, 0), since refine takes no fill argument.
            const sr::Options options = options_of(view, interpolation, scale,
                                                   py::make_tuple(0, 0), image_size,
                                                   zero_disparity, projection);
            std::vector<ImageView> views;
            std::vector<std::pair<cv::Mat, cv::Mat>> images;
            for (const py::handle pair : pairs) {
                const py::sequence two = py::reinterpret_borrow<py::sequence>(pair);
                // A pair of three images raises ValueError, after any earlier pairs have already
                // been converted.
                if (py::len(two) != 2) {
                    throw py::value_error("refine takes pairs of images (left, right)");
                }
                // views keeps every ImageView until refine returns, while images holds their mats.
                views.push_back(image_view(two[0], "left"));
                views.push_back(image_view(two[1], "right"));
                // views.size() - 2 is the left view just pushed. The cv::Mat headers are copied,
                // so a later reallocation of views leaves them valid.
                images.emplace_back(views[views.size() - 2].mat, views.back().mat);
            }
            // The GIL is released for the rest of the lambda and retaken before pybind converts
            // the returned Calibration.
            py::gil_scoped_release release;
            return sr::refine(calibration, images, options);
        },
        py::arg("calibration"), py::arg("pairs"), py::kw_only(), py::arg("view") = "full",
        py::arg("interpolation") = "linear", py::arg("scale") = 1.0,
        py::arg("image_size") = py::none(), py::arg("zero_disparity") = true,
        py::arg("projection") = "planar",
        R"(The calibration corrected so that the pairs' matches lie on one row, as
stereo-rectify-check --refine fits it: the right camera's rotation against the
left and its focal length (the left camera and the baseline's length
unchanged), pairs weighted equally. pairs: (left, right) images; the options
are the Rectifier's. Raises ValueError when no pair has enough matches.)");
}

}  // namespace stereo_rectify_python
