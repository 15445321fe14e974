// Calibrations from files or from matrices in memory, checked as the batch
// tool checks them.

#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "api/api_data.hpp"
#include "calibration/calibration_files.hpp"
#include "calibration/calibration_source.hpp"

namespace stereo_rectify {
namespace {

// A calibration file that cannot be read is a file failure; one that can but
// holds something wrong is an invalid calibration.
[[noreturn]] void fail_loading(const rectify::CalibrationError& error,
                               const std::vector<std::string>& paths) {
    // Each path is tested in order. The first one the process cannot open for reading makes the
    // core's error a file failure, with the core's message kept as it is.
    for (const std::string& path : paths) {
        if (access(path.c_str(), R_OK) != 0) {
            throw Error(Error::Kind::file, error.what());
        }
    }
    // Every path could be read, so the fault is in the contents: the same message is thrown as an
    // invalid calibration. An empty path list also ends here.
    throw Error(Error::Kind::invalid, error.what());
}

// The name given to check_loaded for matrices held in memory. Its "Cannot read calibration file"
// prefix is rewritten again in with_model.
constexpr std::string_view kInMemory = "<in memory>";

// A matrix as CV_64F with rows x cols elements (either orientation for a
// vector), or the failure naming the key.
cv::Mat as_double(const cv::Mat& m, const char* key, int rows, int cols) {
    // Either expected dimension being 1 makes this a vector. For example, T expects 3 x 1, so a
    // single-channel 1 x 3 or 3 x 1 both fit, while a matrix must match rows and cols exactly.
    const bool vector = rows == 1 || cols == 1;
    const bool fits = vector ? (m.total() == static_cast<std::size_t>(rows * cols) &&
                                (m.rows == 1 || m.cols == 1) && m.channels() == 1)
                             : (m.rows == rows && m.cols == cols && m.channels() == 1);
    if (!fits) {
        // For example, a 3 x 3 matrix given for T gives "Invalid calibration: T is 3 x 3 (3 x 1
        // expected)."
        throw Error(Error::Kind::invalid,
                    "Invalid calibration: " + std::string(key) + " is " + std::to_string(m.rows) +
                        " x " + std::to_string(m.cols) +
                        (m.channels() > 1 ? " with " + std::to_string(m.channels()) + " channels"
                                          : std::string()) +
                        " (" + std::to_string(rows) + " x " + std::to_string(cols) + " expected).");
    }
    cv::Mat result;
    m.convertTo(result, CV_64F);
    // A vector comes out as rows x 1 whatever its input orientation, so a 1 x 3 input becomes 3 x
    // 1.
    return vector ? result.reshape(1, rows).clone() : result;
}

// One camera's lens: the model always, plus the coefficients taken in order as doubles. The number
// of coefficients is not checked here.
rectify::Distortion distortion_of(const cv::Mat& D, const char* key,
                                  rectify::DistortionModel model) {
    rectify::Distortion distortion;
    distortion.model = model;
    // An empty D is accepted and gives the model with no coefficients.
    if (D.empty()) {
        return distortion;
    }
    if ((D.rows != 1 && D.cols != 1) || D.channels() != 1) {
        throw Error(Error::Kind::invalid, "Invalid calibration: " + std::string(key) + " is " +
                                              std::to_string(D.rows) + " x " +
                                              std::to_string(D.cols) + " (one row or column expected).");
    }
    cv::Mat values;
    D.convertTo(values, CV_64F);
    // Reshaping to a single row makes the pointer range cover every element in order, for a row
    // input and a column input alike.
    values = values.reshape(1, 1);
    distortion.coefficients.assign(values.ptr<double>(), values.ptr<double>() + values.total());
    return distortion;
}

}  // namespace

// The kind travels beside the runtime_error message, so callers can tell file failures from
// invalid input.
Error::Error(Kind kind, const std::string& line) : std::runtime_error(line), kind_(kind) {}

// The data is shared and const, so copies of a Calibration share one calibration.
Calibration::Calibration(std::shared_ptr<const Data> data) : data_(std::move(data)) {}

// The paths are recorded only after a successful load. rectify_files later passes them to the
// collision check as inputs.
Calibration Calibration::from_files(const std::vector<std::string>& paths) {
    auto data = std::make_shared<Data>();
    try {
        data->calibration = rectify::load_calibration_files(paths);
        data->files = paths;
    } catch (const rectify::CalibrationError& error) {
        fail_loading(error, paths);
    }
    return Calibration(std::move(data));
}

// The three text files are recorded in this order, and fail_loading tests them in the same order.
Calibration Calibration::from_text_files(const std::string& transformation,
                                         const std::string& left_intrinsics,
                                         const std::string& right_intrinsics) {
    auto data = std::make_shared<Data>();
    try {
        data->calibration =
            rectify::load_calibration_text(transformation, left_intrinsics, right_intrinsics);
        data->files = {transformation, left_intrinsics, right_intrinsics};
    } catch (const rectify::CalibrationError& error) {
        fail_loading(error, {transformation, left_intrinsics, right_intrinsics});
    }
    return Calibration(std::move(data));
}

// Delegates to with_model, naming the model "fisheye" or "standard" from the flag.
Calibration::Calibration(const cv::Mat& K1, const cv::Mat& D1, const cv::Mat& K2,
                         const cv::Mat& D2, const cv::Mat& R, const cv::Mat& T,
                         std::optional<cv::Size> image_size, bool fisheye)
    : Calibration(with_model(K1, D1, K2, D2, R, T, fisheye ? "fisheye" : "standard",
                             image_size)) {}

Calibration Calibration::with_model(const cv::Mat& K1, const cv::Mat& D1, const cv::Mat& K2,
                                    const cv::Mat& D2, const cv::Mat& R, const cv::Mat& T,
                                    const std::string& model,
                                    std::optional<cv::Size> image_size) {
    // An unknown name gives no model and is refused before any matrix is looked at.
    const std::optional<rectify::DistortionModel> lens = rectify::model_named(model);
    if (!lens) {
        throw Error(Error::Kind::invalid,
                    "Invalid calibration: the lens model " + model +
                        " is none of standard, fisheye, unified, double_sphere, "
                        "extended_unified and field_of_view.");
    }
    auto data = std::make_shared<Data>();
    rectify::StereoCalibration& c = data->calibration;
    c.K1 = as_double(K1, "K1", 3, 3);
    c.K2 = as_double(K2, "K2", 3, 3);
    c.D1 = distortion_of(D1, "D1", *lens);
    c.D2 = distortion_of(D2, "D2", *lens);
    // Any R of exactly three elements is read as a rotation vector and turned into a matrix.
    // Anything else must be 3 x 3, so a 1 x 9 R fails with a shape message.
    if (R.total() == 3) {
        const cv::Mat v = as_double(R, "R", 3, 1);
        c.R = rectify::rotation_from_vector(v.at<double>(0), v.at<double>(1), v.at<double>(2));
    } else {
        c.R = as_double(R, "R", 3, 3);
    }
    c.T = as_double(T, "T", 3, 1);
    // The size may be absent. When given, both sides must be at least 1.
    if (image_size && (image_size->width < 1 || image_size->height < 1)) {
        throw Error(Error::Kind::invalid, "Invalid calibration: the image size " +
                                              std::to_string(image_size->width) + " x " +
                                              std::to_string(image_size->height) +
                                              " is not at least 1 x 1.");
    }
    c.image_size = image_size;
    // The files' check, whose lines name a file: here "Invalid calibration:
    // key K1 has ...".
    const std::string file(kInMemory);
    try {
        rectify::check_loaded(c, {{file, "K1"}, {file, "D1"}, {file, "K2"}, {file, "D2"},
                                  {file, "R"}, {file, "T"}});
    } catch (const rectify::CalibrationError& error) {
        // Lines without the file prefix pass unchanged. All failures from this check are thrown as
        // invalid calibrations.
        std::string line = error.what();
        const std::string prefix = "Cannot read calibration file " + file + ": ";
        if (line.starts_with(prefix)) {
            line = "Invalid calibration: " + line.substr(prefix.size());
        }
        throw Error(Error::Kind::invalid, line);
    }
    return Calibration(std::move(data));
}

// Empty when the calibration holds no size. The Rectifier then needs one in its options.
std::optional<cv::Size> Calibration::image_size() const {
    return data_->calibration.image_size;
}

namespace {

// Rebuilt on each call as a 1 x N row of doubles, with N the number of stored coefficients.
cv::Mat coefficients(const rectify::Distortion& distortion) {
    const auto count = static_cast<int>(distortion.coefficients.size());
    cv::Mat row(1, count, CV_64F);
    std::copy(distortion.coefficients.begin(), distortion.coefficients.end(), row.begin<double>());
    return row;
}

std::string model_name(const rectify::Distortion& distortion) {
    return rectify::model_name(distortion.model);
}

}  // namespace

// Each matrix getter returns a clone, so a caller writing into it leaves the data shared by other
// copies unchanged.
cv::Mat Calibration::K1() const {
    return data_->calibration.K1.clone();
}
cv::Mat Calibration::D1() const {
    return coefficients(data_->calibration.D1);
}
cv::Mat Calibration::K2() const {
    return data_->calibration.K2.clone();
}
cv::Mat Calibration::D2() const {
    return coefficients(data_->calibration.D2);
}
cv::Mat Calibration::R() const {
    return data_->calibration.R.clone();
}
cv::Mat Calibration::T() const {
    return data_->calibration.T.clone();
}
// The name comes from each side's distortion model, so model1 and model2 can differ in principle.
std::string Calibration::model1() const {
    return model_name(data_->calibration.D1);
}
std::string Calibration::model2() const {
    return model_name(data_->calibration.D2);
}

// The version string fixed at build time by STEREO_RECTIFY_VERSION.
const char* version() {
    return STEREO_RECTIFY_VERSION;
}

}  // namespace stereo_rectify
