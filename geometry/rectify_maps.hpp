#pragma once
// The source-coordinate maps of a view: for every map pixel, the stored
// source pixel to sample, as two CV_32F maps like cv::initUndistortRectifyMap
// gives. They depend on the calibration, the view and the sizes only, so a
// run builds them once and every pair is then a lookup and an interpolation.
//
// The chain for one map pixel: map pixel -> (inverse of to_map) -> ideal
// source pixel -> normalised by K -> distorted -> back through K -> stored
// pixel. A map pixel with no stored pixel (no finite ideal point, an ideal
// point behind the rectifying transform's horizon in the full and valid
// views, or a ray beyond the lens model's fold) holds NO_SOURCE in both maps,
// which every sampling rule counts as outside.

#include <functional>
#include <memory>
#include <optional>

#include <opencv2/core.hpp>

#include "geometry/distortion.hpp"
#include "geometry/lens_rays.hpp"
#include "geometry/stereo_calibration.hpp"
#include "geometry/views.hpp"

namespace rectify {

enum class Side { left, right };

inline constexpr float NO_SOURCE = -1.0e6f;

// One side's chain from an ideal source pixel to a stored one, and from a map
// pixel to an ideal one (in double).
struct SourceMapping {
    cv::Matx33d K = cv::Matx33d::eye(), K_inverse = cv::Matx33d::eye();
    DistortionTerms distortion;
    double radius_limit = 0.0;                  // monotonic_radius of the distortion
    cv::Matx33d to_ideal = cv::Matx33d::eye();  // map pixel -> ideal source pixel
    bool positive_only = true;                  // ideal points need a positive third coordinate
    // Spherical outputs: a map pixel's direction, turned into the camera's
    // frame and imaged through the lens, instead of to_ideal.
    bool spherical = false;
    SphericalFit sphere;
    cv::Matx33d to_camera = cv::Matx33d::eye();  // rectified frame -> camera frame
    Lens lens;

    // Ideal source pixel -> stored pixel; empty beyond the lens model's fold.
    std::optional<cv::Point2d> stored_from_ideal(cv::Point2d ideal) const;
    // Map pixel -> stored pixel.
    std::optional<cv::Point2d> stored_from_map(cv::Point2d map_pixel) const;
};

// K: 3x3 (CV_32F or CV_64F); to_map: ideal source pixel -> map pixel.
SourceMapping source_mapping(const cv::Mat& K, const Distortion& distortion,
                             const cv::Matx33d& to_map, bool positive_only);

// The mapping of one side of a fitted view.
SourceMapping source_mapping(const StereoCalibration& calibration, const ViewFit& fit, Side side);

struct SourceMaps {
    cv::Mat map_x, map_y;  // CV_32F, fit.map_size
};

// The rows of one side's maps, built one at a time into the caller's
// buffers, so a caller that turns them into something else at once need not
// keep the maps. Rows may be built from several threads at once.
//
// Planar views other than the nominal one, with the standard model (or no
// distortion), take a vector path where the processor has AVX2 and FMA: the
// homography and the intrinsics in double, the lens's displacement of the
// normalised point in float, within 2e-4 px of the portable path (which is
// the arithmetic of stored_from_map) at 4000 x 3000. Where it also has
// AVX-512 the same operations run twice as wide, with the same bits;
// widest_vectors false keeps to AVX2.
class SourceRows {
  public:
    SourceRows(const StereoCalibration& calibration, const ViewFit& fit, Side side,
               bool vector_instructions = true, bool widest_vectors = true);
    ~SourceRows();
    SourceRows(const SourceRows&) = delete;
    SourceRows& operator=(const SourceRows&) = delete;

    cv::Size size() const { return size_; }
    // Row y of map_x and map_y, size().width values each.
    void operator()(int y, float* x_row, float* y_row) const;

  private:
    struct State;
    cv::Size size_;
    std::unique_ptr<const State> state_;
};

// The maps of one side. In the nominal view the ideal source pixel is the
// six-argument tool's float projection through geometry.H1 / H2 (bit for bit,
// so with no distortion its nearest sampling gives the same bytes); in the
// other views it is computed in double. Rows are built in bands through
// runner, or in this thread when runner is empty.
SourceMaps build_source_maps(const StereoCalibration& calibration, const ViewFit& fit, Side side,
                             const BandRunner& runner = {}, bool vector_instructions = true);

}  // namespace rectify
