// The Python module stereo_rectify._stereo_rectify: the public C++ API with
// NumPy arrays. Images are taken without copying wherever OpenCV can view
// them as they are (uint8 or uint16 arrays of shape (H, W), (H, W, 1) or
// (H, W, 3), any row stride) and returned without copying
// (the arrays own the library's images); the GIL is released while the
// library works. Errors: ValueError for a bad calibration, option or image,
// OSError for a file that cannot be read or written.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <stereo_rectify/stereo_rectify.hpp>

#include "conversions.hpp"
#include "check.hpp"
#include "files.hpp"

namespace py = pybind11;
namespace sr = stereo_rectify;
using namespace stereo_rectify_python;

namespace {

// Maps the side argument of rectify_points and unrectify_points; any other text, case variants
// included, is a ValueError.
sr::Side side_named(const std::string& side) {
    if (side != "left" && side != "right") {
        throw py::value_error("side must be 'left' or 'right', not '" + side + "'");
    }
    return side == "left" ? sr::Side::left : sr::Side::right;
}


}  // namespace

// The translator is registered before any binding, so every function below raises an sr::Error as
// OSError or ValueError.
PYBIND11_MODULE(_stereo_rectify, m) {
    m.doc() = "Rectification of calibrated stereo pairs (the library of stereo-rectify-batch).";
    // A file-kind sr::Error becomes OSError and any other sr::Error becomes ValueError, with the
    // message decoded as paths are. Exceptions of other types escape the catch and are left to
    // pybind11's other translators.
    py::register_exception_translator([](std::exception_ptr thrown) {
        try {
            // A null exception_ptr is ignored.
            if (thrown) {
                std::rethrow_exception(thrown);
            }
        } catch (const sr::Error& error) {
            set_error(error.kind() == sr::Error::Kind::file ? PyExc_OSError : PyExc_ValueError,
                      error.what());
        }
    });

    py::class_<sr::Calibration>(m, "Calibration", R"(A calibrated stereo rig: X_right = R X_left + T.

Calibration(K1, D1, K2, D2, R, T, image_size=None, fisheye=False, model=None)
takes the matrices in memory: K1, K2 3 x 3; D1, D2 None or 4, 5, 8, 12 or 14
coefficients (1-D or 1 x N; fisheye: 4); R 3 x 3 or a rotation vector; T 3 or
3 x 1; image_size (width, height) of both images. model names the lenses'
model instead of fisheye: 'standard', 'fisheye', 'unified' (D: xi k1 k2 p1
p2), 'double_sphere' (xi alpha), 'extended_unified' (alpha beta) or
'field_of_view' (w). Raises ValueError when they do not describe a rig that
can be rectified.)")
        .def(py::init([](const py::object& K1, const py::object& D1, const py::object& K2,
                         const py::object& D2, const py::object& R, const py::object& T,
                         const py::object& image_size, bool fisheye, const py::object& model) {
                 // Without model, the fisheye flag picks between the constructor's two lens
                 // models.
                 if (model.is_none()) {
                     return sr::Calibration(matrix_of(K1, "K1"), matrix_of(D1, "D1"),
                                            matrix_of(K2, "K2"), matrix_of(D2, "D2"),
                                            matrix_of(R, "R"), matrix_of(T, "T"),
                                            size_of(image_size, "image_size"), fisheye);
                 }
                 // A non-str model is a TypeError rather than the ValueError used for bad values.
                 if (!py::isinstance<py::str>(model)) {
                     throw py::type_error("model must be a str");
                 }
                 const std::string name = model.cast<std::string>();
                 // fisheye=True is accepted only with model='fisheye', where both name the same
                 // model; fisheye=False never conflicts.
                 if (fisheye && name != "fisheye") {
                     throw py::value_error("fisheye=True and model='" + name +
                                           "' name two lens models; give one");
                 }
                 // Every matrix goes through matrix_of, so None for a distortion becomes an empty
                 // matrix, and a bad matrix raises ValueError naming it.
                 return sr::Calibration::with_model(
                     matrix_of(K1, "K1"), matrix_of(D1, "D1"), matrix_of(K2, "K2"),
                     matrix_of(D2, "D2"), matrix_of(R, "R"), matrix_of(T, "T"), name,
                     size_of(image_size, "image_size"));
             }),
             py::arg("K1"), py::arg("D1"), py::arg("K2"), py::arg("D2"), py::arg("R"),
             py::arg("T"), py::kw_only(), py::arg("image_size") = py::none(),
             py::arg("fisheye") = false, py::arg("model") = py::none())
        .def_static(
            "from_file",
            [](const py::object& path, const py::args& more, const py::object& left_intrinsics,
               const py::object& right_intrinsics) {
                // The first path is encoded before anything else, so a path holding a NUL fails
                // before the keyword checks.
                const std::string first = path_text(path);
                if (!left_intrinsics.is_none() || !right_intrinsics.is_none()) {
                    // The text form takes exactly three files: path as the transformation plus
                    // both intrinsics; a single intrinsic, or extra positional paths beside them,
                    // is refused.
                    if (left_intrinsics.is_none() || right_intrinsics.is_none() || !more.empty()) {
                        throw py::value_error(
                            "the text calibration is one transformation file and both "
                            "left_intrinsics and right_intrinsics");
                    }
                    const std::string left = path_text(left_intrinsics);
                    const std::string right = path_text(right_intrinsics);
                    py::gil_scoped_release release;
                    // The release ends as the lambda returns, before pybind11 wraps the returned
                    // Calibration.
                    return sr::Calibration::from_text_files(first, left, right);
                }
                std::vector<std::string> paths = {first};
                // Every positional path is encoded while the GIL is still held, because path_text
                // calls os.fsencode.
                for (const py::handle other : more) {
                    paths.push_back(path_text(other));
                }
                py::gil_scoped_release release;
                return sr::Calibration::from_files(paths);
            },
            py::arg("path"), py::kw_only(), py::arg("left_intrinsics") = py::none(),
            py::arg("right_intrinsics") = py::none(),
            R"(Loads a calibration as stereo-rectify-batch does.

from_file("stereo.yml"): OpenCV FileStorage files (YAML, XML, JSON; several
paths are merged) or one camera-chain YAML. from_file("T.txt",
left_intrinsics="K_left.txt", right_intrinsics="K_right.txt"): the
six-argument tool's text files. Raises OSError when a file cannot be read,
ValueError when it holds no valid calibration.)")
        .def_property_readonly(
            "image_size", [](const sr::Calibration& c) { return size_tuple(c.image_size()); },
            "(width, height) when the calibration gives it, else None.")
        .def_property_readonly(
            "K1", [](const sr::Calibration& c) { return as_array(c.K1()); }, "3 x 3 float64.")
        .def_property_readonly(
            "D1", [](const sr::Calibration& c) { return as_array(c.D1()).attr("ravel")(); },
            "The left camera's distortion coefficients, 1-D (empty: none).")
        .def_property_readonly(
            "K2", [](const sr::Calibration& c) { return as_array(c.K2()); }, "3 x 3 float64.")
        .def_property_readonly(
            "D2", [](const sr::Calibration& c) { return as_array(c.D2()).attr("ravel")(); },
            "The right camera's distortion coefficients, 1-D (empty: none).")
        .def_property_readonly(
            "R", [](const sr::Calibration& c) { return as_array(c.R()); },
            "3 x 3: X_right = R X_left + T.")
        .def_property_readonly(
            "T", [](const sr::Calibration& c) { return as_array(c.T()).attr("ravel")(); },
            "3 elements, in the calibration's unit.")
        .def_property_readonly("model1", &sr::Calibration::model1,
                               "The left camera's lens model: 'standard', 'fisheye', 'unified', "
                               "'double_sphere', 'extended_unified' or 'field_of_view'.")
        .def_property_readonly("model2", &sr::Calibration::model2,
                               "The right camera's lens model, named as model1's.")
        .def("__repr__", [](const sr::Calibration& c) {
            // image_size is optional, so the repr shows None when the calibration gives no size.
            const std::optional<cv::Size> size = c.image_size();
            return "<stereo_rectify.Calibration model1='" + c.model1() + "' model2='" +
                   c.model2() + "' image_size=" +
                   (size ? "(" + std::to_string(size->width) + ", " +
                               std::to_string(size->height) + ")"
                         : std::string("None")) +
                   ">";
        });

    py::class_<sr::Rectifier>(m, "Rectifier", R"(Rectifies pairs of one image size with one calibration.

Rectifier(calibration, view='full', interpolation='linear', scale=1.0,
fill=(0, 0), image_size=None, zero_disparity=True, projection='planar'):
view 'full', 'valid' or 'nominal'; interpolation 'nearest', 'linear',
'cubic' or 'lanczos'; the outputs are the image size times scale; fill: the
levels of pixels with no source (times 257 for 16-bit images); image_size
(width, height) when the calibration gives none; zero_disparity (full and
valid): both outputs share cx, so points at infinity have no disparity;
projection 'spherical': rows are planes through the baseline and columns
angles along it, for lenses that see 90 degrees or more off the axis (full
and valid views; the scale then multiplies the pixel counts of the angular
sampling that matches the cameras' centres).
Raises ValueError for an unknown or impossible option. Immutable: one
rectifier may be used from several threads at once.)")
        .def(py::init([](const sr::Calibration& calibration, const std::string& view,
                         const std::string& interpolation, double scale, const py::object& fill,
                         const py::object& image_size, bool zero_disparity,
                         const std::string& projection) {
                 // Options are parsed with the GIL held because options_of reads Python objects;
                 // only the construction runs without it.
                 const sr::Options options = options_of(view, interpolation, scale, fill,
                                                        image_size, zero_disparity, projection);
                 py::gil_scoped_release release;
                 // calibration refers into the Python argument, which outlives the construction.
                 return sr::Rectifier(calibration, options);
             }),
             py::arg("calibration"), py::arg("view") = "full", py::arg("interpolation") = "linear",
             py::arg("scale") = 1.0, py::arg("fill") = py::make_tuple(0, 0),
             py::arg("image_size") = py::none(), py::arg("zero_disparity") = true,
             py::arg("projection") = "planar")
        .def(
            "rectify",
            [](const sr::Rectifier& rectifier, const py::object& left, const py::object& right,
               int threads) {
                // Both images are converted before the GIL is released, because image_view may
                // call NumPy to make a contiguous copy.
                const ImageView left_image = image_view(left, "left");
                // left_image and right_image hold the arrays, or their copies, until rectify has
                // finished, keeping the viewed memory alive.
                const ImageView right_image = image_view(right, "right");
                std::pair<cv::Mat, cv::Mat> outputs;
                {
                    py::gil_scoped_release release;
                    // threads is passed on unchecked; which counts are refused is decided by the
                    // library.
                    outputs = rectifier.rectify(left_image.mat, right_image.mat, threads);
                }
                // The outputs are moved into arrays that own them, so no pixels are copied.
                return py::make_tuple(as_array(std::move(outputs.first)),
                                      as_array(std::move(outputs.second)));
            },
            py::arg("left"), py::arg("right"), py::kw_only(), py::arg("threads") = 0,
            R"(Rectifies a pair: two new arrays of output_size, of the inputs' dtype and
channels. left and right: uint8 or uint16 arrays of shape (H, W), (H, W, 1) or
(H, W, 3) (BGR, as OpenCV reads them) of the rectifier's image size, both of
one dtype and channel count. They are read in place whatever their row
stride (a view of half a side-by-side frame, a crop); an array whose pixels
or channels are not side by side (a flipped view, a channel slice) is copied
first. threads: how many threads one image may use (0: one per megapixel, at
most one per processor; a VGA image uses one).
Raises ValueError for any other array, size or thread count.)")
        .def(
            "rectify_frame",
            [](const sr::Rectifier& rectifier, const py::object& frame, const std::string& layout,
               int threads) {
                // The layout is checked before the frame is converted, so a bad layout is the
                // error reported even when the frame is also bad.
                if (layout != "side-by-side" && layout != "stacked") {
                    throw py::value_error("layout must be 'side-by-side' or 'stacked', not '" +
                                          layout + "'");
                }
                const ImageView image = image_view(frame, "frame");
                std::pair<cv::Mat, cv::Mat> outputs;
                {
                    py::gil_scoped_release release;
                    // After the check above, any layout other than 'stacked' is 'side-by-side'.
                    outputs = rectifier.rectify_frame(
                        image.mat,
                        layout == "stacked" ? sr::Layout::stacked : sr::Layout::side_by_side,
                        threads);
                }
                return py::make_tuple(as_array(std::move(outputs.first)),
                                      as_array(std::move(outputs.second)));
            },
            py::arg("frame"), py::kw_only(), py::arg("layout") = "side-by-side",
            py::arg("threads") = 0,
            R"(Rectifies a frame that holds both images, as stereo cameras deliver them:
layout 'side-by-side' (left | right) or 'stacked' (left over right), halves of
the rectifier's image size, read in place. Returns (left, right) as rectify.)")
        .def(
            "maps",
            [](const sr::Rectifier& rectifier) {
                std::pair<cv::Mat, cv::Mat> maps;
                {
                    py::gil_scoped_release release;
                    maps = rectifier.maps();
                }
                // The maps are not moved; as_array takes a copy of each Mat header, which shares
                // the pixels through OpenCV's reference count instead of copying them.
                return py::make_tuple(as_array(maps.first), as_array(maps.second));
            },
            R"((left, right): each side's dense map, an H x W x 2 float32 array of output_size:
for each output pixel, the stored source pixel (x, y) it is taken from (far
outside any image where no pixel of the lens sees it). cv2.remap(image,
map, None, cv2.INTER_LINEAR) gives the linear outputs, within a grey level.)")
        .def(
            "maps_fixed",
            [](const sr::Rectifier& rectifier) {
                std::pair<std::pair<cv::Mat, cv::Mat>, std::pair<cv::Mat, cv::Mat>> maps;
                {
                    py::gil_scoped_release release;
                    maps = rectifier.maps_fixed();
                }
                // Nested tuples keep each side's pair together, in the order cv2.remap takes them
                // as map1 and map2.
                return py::make_tuple(
                    py::make_tuple(as_array(maps.first.first), as_array(maps.first.second)),
                    py::make_tuple(as_array(maps.second.first), as_array(maps.second.second)));
            },
            "((map1, map2) left, (map1, map2) right): the maps in OpenCV's compact form "
            "(int16 H x W x 2 and uint16 H x W), as cv2.convertMaps gives.")
        .def(
            "rectify_points",
            [](const sr::Rectifier& rectifier, const std::string& side, const py::object& points) {
                // matrix_of gives a CV_64F matrix: an N x 2 array stays N x 2, while a flat [x, y]
                // becomes 1 x 2, one point. This call keeps the GIL.
                return as_array(rectifier.rectify_points(side_named(side), matrix_of(points, "points")));
            },
            py::arg("side"), py::arg("points"),
            R"(Raw (stored) pixels of side 'left' or 'right', an N x 2 array, to output pixels
(N x 2 float64), lens distortion included; NaN for a point outside the stored
image.)")
        .def(
            "unrectify_points",
            [](const sr::Rectifier& rectifier, const std::string& side, const py::object& points) {
                // The same conversions as rectify_points.
                return as_array(
                    rectifier.unrectify_points(side_named(side), matrix_of(points, "points")));
            },
            py::arg("side"), py::arg("points"),
            R"(The inverse of rectify_points: output pixels, N x 2, to raw pixels; NaN where
the output pixel has no source (its mask is 0).)")
        .def_property_readonly(
            "image_size", [](const sr::Rectifier& r) { return size_tuple(r.image_size()); },
            "(width, height) of the images this rectifier takes.")
        .def_property_readonly(
            "output_size", [](const sr::Rectifier& r) { return size_tuple(r.output_size()); },
            "(width, height) of its outputs.")
        .def_property_readonly(
            "cameras",
            [](const sr::Rectifier& rectifier) {
                // c refers into the rectifier, which the Python object keeps alive for this call.
                const sr::Cameras& c = rectifier.cameras();
                py::dict cameras;
                for (const auto& [name, matrix] :
                     {std::pair{"H1", &c.H1}, {"H2", &c.H2}, {"P1", &c.P1}, {"P2", &c.P2},
                      {"R1", &c.R1}, {"R2", &c.R2}, {"Q", &c.Q}}) {
                    // Empty matrices are left out, so a dict without H, P or Q keys is returned
                    // when those matrices are empty, as for spherical outputs.
                    if (!matrix->empty()) {
                        // clone gives each array its own memory, so writing into a returned array
                        // cannot change the rectifier's cameras.
                        cameras[name] = as_array(matrix->clone());
                    }
                }
                // The cameras' image_size is the output size, not the input size.
                cameras["image_size"] = size_tuple(c.output_size);
                cameras["baseline"] = c.baseline;
                // The two projections export different keys: spherical outputs the angular
                // sampling, planar ones the degenerate-rule flag.
                if (c.projection == sr::Projection::spherical) {
                    cameras["projection"] = "spherical";
                    cameras["step"] = c.step;
                    cameras["theta0_left"] = c.theta0;
                    cameras["theta0_right"] = c.theta0;
                    cameras["phi0"] = c.phi0;
                } else {
                    cameras["degenerate_rule_applied"] = c.degenerate_rule_applied;
                }
                return cameras;
            },
            R"(The rectified cameras, as stereo-rectify-batch --cameras writes them: a dict with
H1, H2 (3 x 3 float32 warp maps), P1, P2 (3 x 4), R1, R2 (3 x 3), Q (4 x 4),
image_size, baseline and degenerate_rule_applied. Spherical outputs have no
H, P or Q: projection 'spherical', R1, R2, step, theta0_left, theta0_right
and phi0 (radians; output pixel (u, v) is the direction (sin t, cos t sin p,
cos t cos p) of the rectified frame, t = theta0 + u step, p = phi0 + v step),
image_size and baseline.)")
        .def(
            "points_from_disparity",
            [](const sr::Rectifier& rectifier,
               const py::array_t<float, py::array::c_style | py::array::forcecast>& disparity) {
                // forcecast and c_style have already made disparity a contiguous float32 array,
                // converting other dtypes, so only its shape is checked here.
                const cv::Size size = rectifier.output_size();
                // The shape is (rows, cols), so it is compared with (height, width); e.g. a 1280 x
                // 720 output needs a (720, 1280) array.
                if (disparity.ndim() != 2 || disparity.shape(0) != size.height ||
                    disparity.shape(1) != size.width) {
                    throw py::value_error("disparity must be an array of the left output's shape (" +
                                          std::to_string(size.height) + ", " +
                                          std::to_string(size.width) + ")");
                }
                // This views the array's memory without copying; disparity outlives the call, so
                // the view stays valid while the GIL is released.
                const cv::Mat view(static_cast<int>(disparity.shape(0)),
                                   static_cast<int>(disparity.shape(1)), CV_32F,
                                   const_cast<float*>(disparity.data()));
                cv::Mat points;
                {
                    py::gil_scoped_release release;
                    points = rectifier.points_from_disparity(view);
                }
                // points is moved into the array that owns it.
                return as_array(std::move(points));
            },
            py::arg("disparity"),
            R"(The 3-D point of each pixel of the left output (H x W x 3 float32, in the
rectified left camera's frame, calibration units) from a float32 disparity
image of it (H x W, u_left - u_right in output pixels): for planar outputs
what cv2.reprojectImageTo3D with Q gives, for spherical ones the range
B cos t_r / sin(t_l - t_r) along the pixel's direction; NaN where the
disparity is not finite or puts the point at or past infinity.)")
        .def(
            "masks",
            [](const sr::Rectifier& rectifier) {
                // The masks are computed with the GIL held, then moved into arrays.
                auto [left, right] = rectifier.masks();
                return py::make_tuple(as_array(std::move(left)), as_array(std::move(right)));
            },
            "The valid-pixel masks of the two outputs: uint8, 255 where a pixel has a source.");

    // Registers the file and check functions on the same module after both classes.
    bind_files(m);
    bind_check(m);

    m.def(
        "read_image",
        [](const py::object& path) {
            // The path is encoded with the GIL held, and the file is read without it.
            const std::string file = path_text(path);
            cv::Mat image;
            {
                py::gil_scoped_release release;
                image = sr::read_image(file);
            }
            // The image is moved into an array that owns it, keeping its grey or BGR channels and
            // its depth.
            return as_array(std::move(image));
        },
        py::arg("path"),
        R"(Reads an image as stereo-rectify-batch does: grey stays grey (H, W), colour is
BGR (H, W, 3), 16-bit stays uint16. Raises OSError when it cannot be read.)");

    // The version string comes from the library itself.
    m.attr("__version__") = sr::version();
}
