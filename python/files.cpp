// The Python module's functions over files: rectify_files, check_outputs and
// read_pair_list, with paths of every type os takes and Ctrl-C heard while
// pairs are rectified.

#include <functional>
#include <optional>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <stereo_rectify/stereo_rectify.hpp>

#include "conversions.hpp"
#include "files.hpp"

namespace py = pybind11;
namespace sr = stereo_rectify;

namespace stereo_rectify_python {
namespace {

// The pairs, and for each whether its paths came as bytes (then its report
// gives bytes back).
struct Pairs {
    // One entry per pair, in input order; report_of matches them to the report by index.
    std::vector<sr::PairFiles> files;
    // Parallel to files: as_bytes[i] chooses the return type of pair i's paths.
    std::vector<bool> as_bytes;
};

Pairs pairs_of(const py::object& pairs) {
    Pairs result;
    // A str, bytes or path-like object is taken as the path of a pair list file; testing this
    // first keeps a str from being iterated character by character.
    if (py::isinstance<py::str>(pairs) || py::isinstance<py::bytes>(pairs) ||
        py::hasattr(pairs, "__fspath__")) {
        const std::string list = path_text(pairs);
        {
            // The GIL is released while the file is read; list is a local copy, so no Python
            // object is touched meanwhile.
            py::gil_scoped_release release;
            result.files = sr::read_pair_list(list);
        }
        // Every pair read from a list file takes the list path's type: all bytes if the path came
        // as bytes, else all str.
        result.as_bytes.assign(result.files.size(), py::isinstance<py::bytes>(pairs));
        return result;
    }
    for (const py::handle pair : pairs) {
        // str and bytes are sequences, so they are refused explicitly, and a pair must hold
        // exactly two items, such as ('a.png', 'b.png') or a two-item list.
        if (!py::isinstance<py::sequence>(pair) || py::isinstance<py::str>(pair) ||
            py::isinstance<py::bytes>(pair) || py::len(pair) != 2) {
            throw py::value_error("pairs must be (left, right) paths, or a pair list file");
        }
        const auto two = py::reinterpret_borrow<py::sequence>(pair);
        result.files.push_back({path_text(two[0]), path_text(two[1])});
        // A pair's paths are returned as bytes when either of them came as bytes.
        result.as_bytes.push_back(py::isinstance<py::bytes>(two[0]) ||
                                  py::isinstance<py::bytes>(two[1]));
    }
    return result;
}

py::list report_of(const sr::FilesReport& report, const std::vector<bool>& as_bytes) {
    py::list results;
    std::string failures;
    for (std::size_t i = 0; i < report.pairs.size(); ++i) {
        const sr::PairResult& pair = report.pairs[i];
        // A failed pair adds its message to failures and gets no dict, so results holds successful
        // pairs only.
        if (!pair.failure.empty()) {
            failures += (failures.empty() ? "" : "\n") + pair.failure;
            continue;
        }
        // The bound check gives str paths to any pair beyond as_bytes.
        const bool bytes = i < as_bytes.size() && as_bytes[i];
        py::dict result;
        result["left"] = path_object(pair.pair.left, bytes);
        result["right"] = path_object(pair.pair.right, bytes);
        result["left_output"] = path_object(pair.left_output, bytes);
        result["right_output"] = path_object(pair.right_output, bytes);
        // Mask keys are added only for pairs whose left mask path is set.
        if (!pair.left_mask.empty()) {
            result["left_mask"] = path_object(pair.left_mask, bytes);
            result["right_mask"] = path_object(pair.right_mask, bytes);
        }
        results.append(result);
    }
    // Any failure turns the whole call into an OSError that counts the failures and lists one per
    // line, e.g. "2 of 10 pairs failed:" followed by two lines; the results built so far are
    // dropped.
    if (report.failed > 0) {
        set_error(PyExc_OSError, std::to_string(report.failed) + " of " +
                                     std::to_string(report.pairs.size()) + " pairs failed:\n" +
                                     failures);
        // error_already_set picks up the error set_error has just set, so pybind11 raises it
        // unchanged.
        throw py::error_already_set();
    }
    return results;
}

// Lets Ctrl-C stop a long call: polled from the calling thread while pairs
// are rectified, it runs Python's signal handlers; once one raises, no new
// pair starts, and the exception is raised again when the call returns.
class Interruption {
  public:
    // The callable captures this, so the Interruption must outlive every call of it; rectify_files
    // keeps it as a local until the library has returned.
    std::function<bool()> poll() {
        return [this] {
            // The callable runs while the caller has released the GIL, so it takes the GIL before
            // touching Python's signal state.
            py::gil_scoped_acquire acquire;
            if (PyErr_CheckSignals() != 0) {
                // The pending exception is stored, and false tells the library to start no new
                // pair.
                raised_ = py::error_already_set();
                return false;
            }
            return true;
        };
    }
    void raise_if_interrupted() {
        if (raised_) {
            // restore makes the saved exception Python's current error again before the throw, and
            // reset empties raised_ so it is raised only once.
            raised_->restore();
            raised_.reset();
            throw py::error_already_set();
        }
    }

  private:
    std::optional<py::error_already_set> raised_;
};

}  // namespace

void bind_files(py::module_& m) {
    m.def(
        "rectify_files",
        [](const py::object& source, const py::object& pairs, const py::object& output_dir,
           const py::object& view, const py::object& interpolation, const py::object& scale,
           const py::object& fill, const py::object& image_size,
           const py::object& zero_disparity, const std::string& format, int jpeg_quality,
           bool masks, int jobs, const py::object& cameras, const py::object& projection) {
            sr::FileOptions file_options;
            file_options.format = sr::format_named(format);
            file_options.jpeg_quality = jpeg_quality;
            file_options.masks = masks;
            file_options.jobs = jobs;
            // None becomes an empty cameras path.
            file_options.cameras_path = cameras.is_none() ? std::string() : path_text(cameras);
            // A pair list file is read here, before output_dir is converted and before any
            // rectifying.
            const Pairs listed = pairs_of(pairs);
            const std::vector<sr::PairFiles>& files = listed.files;
            const std::string folder = path_text(output_dir);
            Interruption interruption;
            // The library polls keep_going while the GIL is released; see Interruption.
            file_options.keep_going = interruption.poll();
            sr::FilesReport report;
            // A Rectifier already fixes every option, so any option given beside it is refused
            // rather than ignored.
            if (py::isinstance<sr::Rectifier>(source)) {
                for (const py::object& option :
                     {view, interpolation, scale, fill, image_size, zero_disparity, projection}) {
                    if (!option.is_none()) {
                        throw py::value_error("a Rectifier carries its own options: give view, "
                                              "interpolation, scale, fill, image_size, "
                                              "zero_disparity and projection to it");
                    }
                }
                // The reference points into the object held by source, which stays alive for the
                // call, so it can be used after the GIL is released.
                const sr::Rectifier& rectifier = source.cast<const sr::Rectifier&>();
                py::gil_scoped_release release;
                report = sr::rectify_files(rectifier, files, folder, file_options);
            } else if (py::isinstance<sr::Calibration>(source)) {
                // Each option left as None takes the Rectifier constructor's default;
                // zero_disparity is true unless it is given as false.
                const sr::Options options = options_of(
                    view.is_none() ? "full" : view.cast<std::string>(),
                    interpolation.is_none() ? "linear" : interpolation.cast<std::string>(),
                    scale.is_none() ? 1.0 : scale.cast<double>(),
                    fill.is_none() ? py::object(py::make_tuple(0, 0)) : fill, image_size,
                    zero_disparity.is_none() || zero_disparity.cast<bool>(),
                    projection.is_none() ? "planar" : projection.cast<std::string>());
                const sr::Calibration& calibration = source.cast<const sr::Calibration&>();
                py::gil_scoped_release release;
                report = sr::rectify_files(calibration, options, files, folder, file_options);
            } else {
                throw py::value_error("rectify_files takes a Calibration or a Rectifier first");
            }
            // An interruption is raised before the failures are reported, so Ctrl-C takes
            // precedence over an OSError for failed pairs.
            interruption.raise_if_interrupted();
            return report_of(report, listed.as_bytes);
        },
        py::arg("calibration"), py::arg("pairs"), py::arg("output_dir"), py::kw_only(),
        py::arg("view") = py::none(), py::arg("interpolation") = py::none(),
        py::arg("scale") = py::none(), py::arg("fill") = py::none(),
        py::arg("image_size") = py::none(), py::arg("zero_disparity") = py::none(),
        py::arg("format") = "png",
        py::arg("jpeg_quality") = 95, py::arg("masks") = false, py::arg("jobs") = 0,
        py::arg("cameras") = py::none(), py::arg("projection") = py::none(),
        R"(Rectifies pairs of files into output_dir, as stereo-rectify-batch does.

calibration: a Calibration (with the Rectifier options view, interpolation,
scale, fill, image_size, zero_disparity, projection; the image size defaults to the calibration's, else
the first left image's) or a Rectifier. pairs: (left, right) paths, or the
path of a pair list file. Outputs: output_dir/left/NAME.png and
output_dir/right/NAME.png (format 'png', 'ppm', 'tiff' or 'jpg'), masks in
left_mask/ and right_mask/, cameras: a cameras file to write. Every file is
written atomically. Returns one dict per pair (left, right, left_output,
right_output), with paths of the type given (bytes for bytes, else str,
with surrogate escapes for names that are not UTF-8, as os.fsdecode gives).
Raises ValueError before any work for bad options or outputs that would
replace inputs; OSError when a folder cannot be made, or after every pair was
tried when any failed, with one line per failed pair. Ctrl-C (or any
exception a signal handler raises) stops it within a pair's time: no new pair
starts, the pairs under way are finished whole, and the exception is raised.)");

    m.def(
        "check_outputs",
        [](const py::object& pairs, const py::object& output_dir, const std::string& format,
           bool masks, const py::object& cameras) {
            sr::FileOptions file_options;
            file_options.format = sr::format_named(format);
            file_options.masks = masks;
            file_options.cameras_path = cameras.is_none() ? std::string() : path_text(cameras);
            // Only the files are kept, since this function returns no paths and so needs no bytes
            // flags.
            const std::vector<sr::PairFiles> files = pairs_of(pairs).files;
            const std::string folder = path_text(output_dir);
            // The check runs without the GIL, after every path has been encoded.
            py::gil_scoped_release release;
            sr::check_outputs(files, folder, file_options);
        },
        py::arg("pairs"), py::arg("output_dir"), py::kw_only(), py::arg("format") = "png",
        py::arg("masks") = false, py::arg("cameras") = py::none(),
        R"(The check rectify_files makes before any work, alone: raises ValueError naming
the file when an output of these pairs in output_dir (under any name it may
take, masks and cameras file included) would replace an input or another
output. For lists split over several calls, such as a cluster's tasks.)");

    m.def(
        "read_pair_list",
        [](const py::object& path) {
            const std::string list = path_text(path);
            std::vector<sr::PairFiles> pairs;
            {
                py::gil_scoped_release release;
                pairs = sr::read_pair_list(list);
            }
            // As in pairs_of, a bytes list path makes every returned path bytes; str and path-like
            // objects give str.
            const bool bytes = py::isinstance<py::bytes>(path);
            py::list result;
            for (const sr::PairFiles& pair : pairs) {
                result.append(py::make_tuple(path_object(pair.left, bytes),
                                             path_object(pair.right, bytes)));
            }
            return result;
        },
        py::arg("path"),
        R"(The (left, right) paths of a pair list file, as stereo-rectify-batch --pairs reads
it: one pair a line, paths relative to the file's folder, # comments. Raises
OSError when it cannot be read or a line is not two paths.)");
}

}  // namespace stereo_rectify_python
