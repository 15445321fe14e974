#pragma once
// stereo-rectify as a library: load a stereo calibration, build a rectifier
// for one image size with the batch tool's options, and rectify pairs of
// images in memory or pairs of files into a folder, exactly as
// stereo-rectify-batch does (the same code, the same pixels, the same files).
//
//   #include <stereo_rectify/stereo_rectify.hpp>
//
//   const stereo_rectify::Calibration calibration =
//       stereo_rectify::Calibration::from_files({"stereo.yml"});
//   stereo_rectify::Options options;
//   options.view = stereo_rectify::View::valid;
//   const stereo_rectify::Rectifier rectifier(calibration, options);
//   auto [left, right] = rectifier.rectify(left_image, right_image);
//
// Errors: every function reports a failure by throwing stereo_rectify::Error,
// whose what() is the one line the command-line tools print for the same
// failure (without the tool's name), and whose kind() tells a bad argument or
// calibration from a file that cannot be read or written. Nothing is printed.
//
// Threads: Calibration and Rectifier are immutable once built; one of them
// may be used from any number of threads at once. Copies share their data.
//
// Link with the CMake package (find_package(StereoRectify), target
// StereoRectify::stereo_rectify) or pkg-config (stereo-rectify).

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#define STEREO_RECTIFY_PUBLIC __attribute__((visibility("default")))

namespace stereo_rectify {

struct PairFiles;
struct FileOptions;
struct FilesReport;
struct Options;
class Rectifier;

// The one exception type of the library.
class STEREO_RECTIFY_PUBLIC Error : public std::runtime_error {
  public:
    enum class Kind {
        invalid,  // a bad calibration, option, image or argument
        file,     // a file that cannot be read or written
    };
    Error(Kind kind, const std::string& line);
    Kind kind() const noexcept { return kind_; }

  private:
    Kind kind_;
};

// A calibrated stereo rig: X_right = R X_left + T.
class STEREO_RECTIFY_PUBLIC Calibration {
  public:
    // OpenCV FileStorage files (YAML, XML or JSON; several are merged) or one
    // robotics toolbox camera chain, as stereo-rectify-batch --calibration.
    static Calibration from_files(const std::vector<std::string>& paths);
    // The six-argument tool's three text files (T.txt, K_left.txt, K_right.txt).
    static Calibration from_text_files(const std::string& transformation,
                                       const std::string& left_intrinsics,
                                       const std::string& right_intrinsics);
    // Matrices in memory, any numeric type: K1, K2 3 x 3; D1, D2 empty (no
    // distortion) or 4, 5, 8, 12 or 14 coefficients as one row or column
    // (fisheye: 4); R 3 x 3 or a rotation vector of 3; T 3 elements.
    // image_size: of both images, when known. Checked as a file's values are.
    Calibration(const cv::Mat& K1, const cv::Mat& D1, const cv::Mat& K2, const cv::Mat& D2,
                const cv::Mat& R, const cv::Mat& T, std::optional<cv::Size> image_size = {},
                bool fisheye = false);
    // The same with each camera's lens model named: "standard", "fisheye",
    // "unified" (D: xi k1 k2 p1 p2), "double_sphere" (xi alpha),
    // "extended_unified" (alpha beta) or "field_of_view" (w).
    static Calibration with_model(const cv::Mat& K1, const cv::Mat& D1, const cv::Mat& K2,
                                  const cv::Mat& D2, const cv::Mat& R, const cv::Mat& T,
                                  const std::string& model,
                                  std::optional<cv::Size> image_size = {});

    // The image size the calibration gives, if it gives one.
    std::optional<cv::Size> image_size() const;

    // The calibration as loaded, named as the calibration files' keys (new
    // CV_64F matrices): K1, K2 3 x 3; D1, D2 1 x N (empty: no distortion); R
    // 3 x 3; T 3 x 1. model1, model2: each camera's lens model, "standard"
    // (OpenCV's pinhole model with up to 14 coefficients), "fisheye",
    // "unified", "double_sphere", "extended_unified" or "field_of_view".
    cv::Mat K1() const;
    cv::Mat D1() const;
    cv::Mat K2() const;
    cv::Mat D2() const;
    cv::Mat R() const;
    cv::Mat T() const;
    std::string model1() const;
    std::string model2() const;

  private:
    friend class Rectifier;
    friend FilesReport rectify_files(const Rectifier&, const std::vector<PairFiles>&,
                                     const std::string&, const FileOptions&);
    friend Calibration refine(const Calibration&, const std::vector<std::pair<cv::Mat, cv::Mat>>&,
                              const Options&);
    struct Data;
    explicit Calibration(std::shared_ptr<const Data> data);
    std::shared_ptr<const Data> data_;
};

enum class View { nominal, full, valid };
enum class Side { left, right };
// How one frame of a stereo camera holds both images: left | right, or left
// over right, halves of equal size.
enum class Layout { side_by_side, stacked };
enum class Interpolation { nearest, linear, cubic, lanczos };
enum class Format { png, ppm, tiff, jpeg };
// planar: the outputs are images on one plane (OpenCV's stereoRectify);
// spherical: rows are planes through the baseline and columns angles along
// it, for lenses that see 90 degrees or more off the axis (full and valid
// views only).
enum class Projection { planar, spherical };

// The names the batch tool takes ("full", "linear", "png" / "jpg" ...);
// Error (invalid) for any other.
STEREO_RECTIFY_PUBLIC View view_named(const std::string& name);
STEREO_RECTIFY_PUBLIC Interpolation interpolation_named(const std::string& name);
STEREO_RECTIFY_PUBLIC Format format_named(const std::string& name);
STEREO_RECTIFY_PUBLIC Projection projection_named(const std::string& name);

// The batch tool's options that shape the outputs.
struct Options {
    View view = View::full;
    Interpolation interpolation = Interpolation::linear;
    double scale = 1.0;                      // output size: image size times this, truncated
    int left_fill = 0, right_fill = 0;       // 8-bit levels, times 257 for 16-bit images
    bool zero_disparity = true;              // full, valid: both outputs share cx
    std::optional<cv::Size> image_size;      // else the calibration's
    // spherical: the scale divides the angular step (at 1, one step is a
    // radian over the larger camera's pixels per radian at its centre), so
    // it multiplies the output's pixel counts.
    Projection projection = Projection::planar;
};

// The rectified pair as a calibrated rig (the batch tool's --cameras file).
struct Cameras {
    cv::Size output_size;  // the outputs' size
    cv::Mat H1, H2;        // 3 x 3 CV_32F warp maps, warped pixel -> source pixel
    cv::Mat P1, P2;        // 3 x 4 CV_64F, as cv::stereoRectify's: world frame the rectified left camera's
    cv::Mat R1, R2;        // 3 x 3 CV_64F rotations to the rectified frame
    cv::Mat Q;             // 4 x 4 CV_64F disparity-to-depth matrix
    double baseline = 0.0;
    bool degenerate_rule_applied = false;
    // Spherical outputs: no H, P or Q (empty); output pixel (u, v) of either
    // image is the direction (sin t, cos t sin p, cos t cos p) in the
    // rectified frame, t = theta0 + u step, p = phi0 + v step (radians).
    Projection projection = Projection::planar;
    double step = 0.0, theta0 = 0.0, phi0 = 0.0;
};

// Everything that depends on the calibration, the options and the image size
// alone (the fixed-point sampling tables, 6 bytes per output pixel and side,
// 4 with nearest; the cameras), built once.
class STEREO_RECTIFY_PUBLIC Rectifier {
  public:
    // Throws Error when there is no image size (options and calibration give
    // none), the scale gives no output size, the view cannot be fitted, or
    // the images have more than 32767 pixels a side with an interpolation
    // other than nearest.
    explicit Rectifier(const Calibration& calibration, const Options& options = {});

    cv::Size image_size() const;
    cv::Size output_size() const;
    const Options& options() const;
    const Calibration& calibration() const;
    const Cameras& cameras() const;
    // The cameras file as the batch tool's --cameras writes it (YAML).
    std::string cameras_yaml() const;
    // The valid-pixel masks of the outputs: CV_8U, 255 where a pixel has a
    // source; made from the sampling tables on each call.
    std::pair<cv::Mat, cv::Mat> masks() const;

    // Rectifies a pair of images of image_size(), CV_8U or CV_16U, 1 or 3
    // channels, both of one type (any layout cv::Mat allows, views
    // included), into two new images of output_size() and that type.
    // threads: how many threads one image's rows may share (0: one per
    // megapixel of output, at most one per processor, so that a small image
    // is not slowed by starting threads on a busy machine). Throws Error
    // (invalid) for an empty image, another depth or channel count, two
    // images of different types or sizes, another size, or a negative thread
    // count.
    std::pair<cv::Mat, cv::Mat> rectify(const cv::Mat& left, const cv::Mat& right,
                                        int threads = 0) const;

    // A frame holding both images (as stereo cameras deliver them), each half
    // of image_size(): the two halves are rectified as a pair, read in place.
    // Throws Error (invalid) for a frame that does not split into two such
    // halves.
    std::pair<cv::Mat, cv::Mat> rectify_frame(const cv::Mat& frame, Layout layout,
                                              int threads = 0) const;

    // Each side's dense map, for cv::remap, a GPU remap or a pipeline of
    // one's own: for each output pixel, the stored source pixel (x, y) it is
    // taken from, CV_32FC2 of output_size() (far outside any image where no
    // pixel of the lens sees it). cv::remap with it and INTER_LINEAR gives
    // the linear outputs (within a grey level: OpenCV rounds positions to
    // 1/32 pixel). In the nominal view, whose outputs are resized after the
    // warp, it is the chain at each output pixel's own position.
    std::pair<cv::Mat, cv::Mat> maps() const;
    // The same in OpenCV's compact form: (map1 CV_16SC2, map2 CV_16UC1) per
    // side, as cv::convertMaps gives.
    std::pair<std::pair<cv::Mat, cv::Mat>, std::pair<cv::Mat, cv::Mat>> maps_fixed() const;
    // Raw (stored) pixels of one side, N x 2 (any numeric type), to output
    // pixels, N x 2 CV_64F, lens distortion included: NaN for a point
    // outside the stored image. unrectify_points is its inverse: NaN where
    // the output pixel (rounded) has no source.
    cv::Mat rectify_points(Side side, const cv::Mat& raw_pixels) const;
    cv::Mat unrectify_points(Side side, const cv::Mat& output_pixels) const;
    // The 3-D point of each pixel of the left output, in the rectified left
    // camera's frame (calibration units), from a disparity image of it
    // (CV_32F of output_size(), u_left - u_right): CV_32FC3, for planar
    // outputs what cv::reprojectImageTo3D with Q gives, for spherical ones
    // the range B cos t_r / sin(t_l - t_r) along the pixel's direction; NaN
    // where the disparity is not finite or puts the point at or past
    // infinity. Throws Error (invalid) for another type or size.
    cv::Mat points_from_disparity(const cv::Mat& disparity) const;

  private:
    friend FilesReport rectify_files(const Rectifier&, const std::vector<PairFiles>&,
                                     const std::string&, const FileOptions&);
    friend struct CheckResult check(const Rectifier&, const cv::Mat&, const cv::Mat&);
    friend Calibration refine(const Calibration&, const std::vector<std::pair<cv::Mat, cv::Mat>>&,
                              const Options&);
    struct Data;
    std::shared_ptr<const Data> data_;
};

// Is the rectification right? What stereo-rectify-check measures on one
// pair: features matched between the rectifier's two outputs, each match's
// vertical disparity dy = y_right - y_left refined to sub-pixel, outliers
// beyond 4 median absolute deviations dropped.
struct DyMatch {
    cv::Point2d left, right;  // output pixels
    double dy = 0.0;
};

struct CheckResult {
    std::vector<DyMatch> matches;  // the kept matches
    double median_dy = 0.0, median_abs_dy = 0.0, p90_abs_dy = 0.0;  // NaN without matches
    bool enough = false;  // at least 20 kept: the pair counts
};

// Rectifies the pair (as Rectifier::rectify takes it) and measures it.
// Throws Error (invalid) as rectify does.
STEREO_RECTIFY_PUBLIC CheckResult check(const Rectifier& rectifier, const cv::Mat& left,
                                        const cv::Mat& right);

// The calibration corrected so that the pairs' matches lie on one row (the
// right camera's rotation against the left and its focal length; the left
// camera and the baseline's length unchanged), as stereo-rectify-check
// --refine fits it, pairs weighted equally. Throws Error (invalid) when no
// pair has enough matches, or as Rectifier does.
STEREO_RECTIFY_PUBLIC Calibration refine(const Calibration& calibration,
                                         const std::vector<std::pair<cv::Mat, cv::Mat>>& pairs,
                                         const Options& options = {});

// Rectifying files, as stereo-rectify-batch does.
struct FileOptions {
    Format format = Format::png;
    int jpeg_quality = 95;
    bool masks = false;        // also DIR/left_mask/ and DIR/right_mask/
    int jobs = 0;              // pairs in flight at once; 0: every processor
    std::string cameras_path;  // when not empty, the cameras file is written there
    // When given, called from the calling thread every few tens of
    // milliseconds while pairs are rectified: once it returns false, no new
    // pair starts, the pairs under way are finished (each pair's files are
    // renamed together or not at all), and rectify_files returns the report
    // of the pairs done so far.
    std::function<bool()> keep_going;
};

struct PairFiles {
    std::string left, right;
};

struct PairResult {
    PairFiles pair;
    std::string left_output, right_output, left_mask, right_mask;
    // Empty on success, else the batch tool's line for this pair:
    // "pair 3 (l.png, r.png): cannot read image l.png."
    std::string failure;
};

struct FilesReport {
    std::size_t rectified = 0, failed = 0;
    std::vector<PairResult> pairs;  // in list order
};

// The pairs of a pair list file (the batch tool's --pairs) or of two folders
// (--left-dir, --right-dir). Throws Error.
STEREO_RECTIFY_PUBLIC std::vector<PairFiles> read_pair_list(const std::string& path);
STEREO_RECTIFY_PUBLIC std::vector<PairFiles> pair_folders(const std::string& left_folder,
                                                          const std::string& right_folder);

// The check rectify_files makes before any work, alone: throws Error
// (invalid) naming the file when an output of the pairs in output_folder
// (any name it may take, masks and cameras file included) would replace an
// input or another output. For callers that split one list over several
// calls, such as a cluster's tasks, each of which sees only its own pairs.
STEREO_RECTIFY_PUBLIC void check_outputs(const std::vector<PairFiles>& pairs,
                                         const std::string& output_folder,
                                         const FileOptions& file_options = {});

// Rectifies every pair into output_folder (DIR/left/NAME.png, DIR/right/...),
// each pair's files written atomically and renamed into place together. A
// pair that fails is reported in its PairResult and the others go on. Throws
// Error, before any work, when there are no pairs, when outputs would
// replace inputs or each other, or when a folder or the cameras file cannot
// be made.
STEREO_RECTIFY_PUBLIC FilesReport rectify_files(const Rectifier& rectifier,
                                                const std::vector<PairFiles>& pairs,
                                                const std::string& output_folder,
                                                const FileOptions& file_options = {});
// The same with a rectifier built for this list: the image size is the
// options', else the calibration's, else the first pair's left image's.
STEREO_RECTIFY_PUBLIC FilesReport rectify_files(const Calibration& calibration,
                                                const Options& options,
                                                const std::vector<PairFiles>& pairs,
                                                const std::string& output_folder,
                                                const FileOptions& file_options = {});

// An image file as the batch tool reads it: grey stays grey, 16-bit stays
// 16-bit (PNG, JPEG, PNM, and every other format OpenCV reads through the
// codec plugin). Throws Error (file).
STEREO_RECTIFY_PUBLIC cv::Mat read_image(const std::string& path);

// The library's version, "1.4.0".
STEREO_RECTIFY_PUBLIC const char* version();

}  // namespace stereo_rectify
