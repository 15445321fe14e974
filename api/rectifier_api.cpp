// The rectifier: the core's, for one image size, and the resampling of
// pairs in memory through it.

#include <new>

#include "api/api_data.hpp"
#include "core/maps_and_points.hpp"
#include "imagefiles/image_writer.hpp"
#include "imaging/remap.hpp"

namespace stereo_rectify {
namespace {

// Always throws: every refusal in this file becomes an invalid Error.
[[noreturn]] void invalid(const std::string& line) {
    throw Error(Error::Kind::invalid, line);
}

// Searches in the order given and returns the first value whose name equals the text. While
// searching, it builds the list of choices, so the error names every value comma-separated in that
// order.
template <typename Enum, typename NameOf>
Enum named(const std::string& name, std::initializer_list<Enum> values, NameOf name_of,
           const char* what) {
    std::string choices;
    for (const Enum value : values) {
        if (name == name_of(value)) {
            return value;
        }
        choices += (choices.empty() ? "" : ", ") + std::string(name_of(value));
    }
    invalid("Invalid " + std::string(what) + " '" + name + "': " + choices + " expected.");
}

// Accepts only 2-D images of 8 or 16 bits with 1 or 3 channels. An empty image is refused first,
// with its own message.
void check_image(const cv::Mat& image, const char* side) {
    if (image.empty()) {
        invalid(std::string("Cannot rectify: the ") + side + " image is empty.");
    }
    if ((image.depth() != CV_8U && image.depth() != CV_16U) ||
        (image.channels() != 1 && image.channels() != 3) || image.dims != 2) {
        invalid(std::string("Cannot rectify: the ") + side +
                " image is not an 8- or 16-bit image of 1 or 3 channels.");
    }
}

// "8-bit grey", "16-bit colour".
std::string kind_text(const cv::Mat& image) {
    return std::string(image.depth() == CV_8U ? "8-bit " : "16-bit ") +
           (image.channels() == 1 ? "grey" : "colour");
}

}  // namespace

// The core value is cast to the API enum by number, so both enums must keep the same order.
View view_named(const std::string& name) {
    const auto view = named(name, {rectify::View::nominal, rectify::View::full, rectify::View::valid},
                            rectify::view_name, "view");
    return static_cast<View>(view);
}

Interpolation interpolation_named(const std::string& name) {
    const auto kernel =
        named(name,
              {rectify::Interpolation::nearest, rectify::Interpolation::linear,
               rectify::Interpolation::cubic, rectify::Interpolation::lanczos},
              rectify::interpolation_name, "interpolation");
    return static_cast<Interpolation>(kernel);
}

Format format_named(const std::string& name) {
    const std::optional<rectify::OutputFormat> format = rectify::output_format_named(name);
    if (!format) {
        invalid("Invalid format '" + name + "': png, ppm, tiff or jpg expected.");
    }
    return static_cast<Format>(*format);
}

Projection projection_named(const std::string& name) {
    const auto projection =
        named(name, {rectify::Projection::planar, rectify::Projection::spherical},
              rectify::projection_name, "projection");
    return static_cast<Projection>(projection);
}

// The static_asserts check that the last value of three enums matches by number. The image size is
// not part of the core options; the Rectifier passes it separately.
rectify::RectifyOptions core_options(const Options& options) {
    static_assert(static_cast<int>(View::valid) == static_cast<int>(rectify::View::valid));
    static_assert(static_cast<int>(Interpolation::lanczos) ==
                  static_cast<int>(rectify::Interpolation::lanczos));
    static_assert(static_cast<int>(Format::jpeg) == static_cast<int>(rectify::OutputFormat::jpeg));
    rectify::RectifyOptions core;
    core.view = static_cast<rectify::View>(options.view);
    core.interpolation = static_cast<rectify::Interpolation>(options.interpolation);
    core.scale = options.scale;
    core.left_fill = options.left_fill;
    core.right_fill = options.right_fill;
    core.zero_disparity = options.zero_disparity;
    core.projection = static_cast<rectify::Projection>(options.projection);
    return core;
}

// Fill levels must be 0 to 255. The size comes from the options first, then the calibration, and
// must be at least 1 x 1.
Rectifier::Rectifier(const Calibration& calibration, const Options& options) {
    for (const int fill : {options.left_fill, options.right_fill}) {
        if (fill < 0 || fill > 255) {
            invalid("Invalid fill level " + std::to_string(fill) + ": 0 to 255 expected.");
        }
    }
    const std::optional<cv::Size> size =
        options.image_size ? options.image_size : calibration.image_size();
    if (!size) {
        invalid("Cannot rectify: neither the options nor the calibration give the image size.");
    }
    if (size->width < 1 || size->height < 1) {
        invalid("Cannot rectify: the image size " + rectify::size_text(*size) + " is not at least 1 x 1.");
    }
    // The stored options carry the size actually used, so options() reports it even when it came
    // from the calibration.
    Options sized = options;
    sized.image_size = *size;
    try {
        rectify::Rectifier core(calibration.data_->calibration, core_options(options), *size);
        // The cameras and their YAML text are built from core before core is moved into Data.
        const rectify::RectifiedCameras& c = core.cameras();
        Cameras cameras{c.output_size, c.H1, c.H2, c.P1, c.P2, c.R1, c.R2, c.Q, c.baseline,
                        c.degenerate_rule_applied, static_cast<Projection>(c.projection),
                        c.step, c.theta0, c.phi0};
        std::string yaml = rectify::format_cameras_yaml(c);
        data_ = std::make_shared<const Data>(
            Data{calibration, sized, std::move(core), std::move(cameras), std::move(yaml)});
    } catch (const rectify::RectifyError& error) {
        invalid(error.what());
    }
}

cv::Size Rectifier::image_size() const {
    return data_->rectifier.image_size();
}

cv::Size Rectifier::output_size() const {
    return data_->rectifier.output_size();
}

const Options& Rectifier::options() const {
    return data_->options;
}

const Calibration& Rectifier::calibration() const {
    return data_->calibration;
}

const Cameras& Rectifier::cameras() const {
    return data_->cameras;
}

std::string Rectifier::cameras_yaml() const {
    return data_->cameras_yaml;
}

std::pair<cv::Mat, cv::Mat> Rectifier::masks() const {
    // Copies: the rectifier's own stay as they are whatever the caller does.
    return {data_->rectifier.mask(rectify::Side::left), data_->rectifier.mask(rectify::Side::right)};
}

// Both images are checked, then their types must match. For example, 8-bit grey and 16-bit colour
// give "the images differ in kind (8-bit grey and 16-bit colour)". threads must be 0 or more.
std::pair<cv::Mat, cv::Mat> Rectifier::rectify(const cv::Mat& left, const cv::Mat& right,
                                               int threads) const {
    check_image(left, "left");
    check_image(right, "right");
    if (left.type() != right.type()) {
        invalid("Cannot rectify: the images differ in kind (" + kind_text(left) + " and " +
                kind_text(right) + ").");
    }
    if (threads < 0) {
        invalid("Invalid number of threads " + std::to_string(threads) + ": 0 or more expected.");
    }
    try {
        return data_->rectifier.rectify(left, right, threads);
    } catch (const rectify::RectifyError& error) {
        invalid(error.what());
    }
}

namespace {

rectify::Side core_side(Side side) {
    return side == Side::left ? rectify::Side::left : rectify::Side::right;
}

// Points as N x 2 doubles: N x 2 of any numeric type, or N points of two
// channels.
cv::Mat as_points(const cv::Mat& points) {
    // Two-channel input is flattened to one row per point. For example, 5 x 1 CV_32FC2 becomes 5 x
    // 2, then doubles. Empty input skips the shape check.
    cv::Mat flat = points.channels() == 2 ? points.reshape(1, static_cast<int>(points.total()))
                                          : points;
    if (!points.empty() && (flat.dims != 2 || flat.cols != 2 || flat.channels() != 1)) {
        invalid("Cannot map points: they must be N x 2, not " + std::to_string(points.rows) +
                " x " + std::to_string(points.cols) + ".");
    }
    cv::Mat doubles;
    flat.convertTo(doubles, CV_64F);
    return doubles;
}

}  // namespace

// One dense map per side, left first. maps_fixed returns the core's fixed map for each side, also
// left first.
std::pair<cv::Mat, cv::Mat> Rectifier::maps() const {
    return {rectify::dense_map(data_->rectifier, rectify::Side::left),
            rectify::dense_map(data_->rectifier, rectify::Side::right)};
}

std::pair<std::pair<cv::Mat, cv::Mat>, std::pair<cv::Mat, cv::Mat>> Rectifier::maps_fixed() const {
    return {rectify::fixed_map(data_->rectifier, rectify::Side::left),
            rectify::fixed_map(data_->rectifier, rectify::Side::right)};
}

// Raw points are brought to N x 2 doubles before the core maps them. unrectify_points does the
// same for output points.
cv::Mat Rectifier::rectify_points(Side side, const cv::Mat& raw_pixels) const {
    return rectify::rectify_points(data_->rectifier, core_side(side), as_points(raw_pixels));
}

cv::Mat Rectifier::unrectify_points(Side side, const cv::Mat& output_pixels) const {
    return rectify::unrectify_points(data_->rectifier, core_side(side), as_points(output_pixels));
}

// A core failure is reported as invalid.
cv::Mat Rectifier::points_from_disparity(const cv::Mat& disparity) const {
    try {
        return rectify::points_from_disparity(data_->rectifier, disparity);
    } catch (const rectify::RectifyError& error) {
        invalid(error.what());
    }
}

// The first half of the split goes in as left and the second as right. The halves then pass
// through rectify with all its image checks.
std::pair<cv::Mat, cv::Mat> Rectifier::rectify_frame(const cv::Mat& frame, Layout layout,
                                                     int threads) const {
    const bool across = layout == Layout::side_by_side;
    const auto halves = rectify::split_frame(
        frame, across ? rectify::FrameLayout::side_by_side : rectify::FrameLayout::stacked);
    if (!halves) {
        invalid("Cannot rectify: a frame of " + rectify::size_text(frame.size()) +
                " does not split into two halves of equal size " +
                (across ? "side by side." : "one over the other."));
    }
    return rectify(halves->first, halves->second, threads);
}

}  // namespace stereo_rectify
