// stereo-rectify-inspect: the derived cameras against the warp and against a
// real scene, the report's measures, and the command line as a process.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "calibration/calibration_files.hpp"
#include "core/rectifier.hpp"
#include "single_pair/rig_report.hpp"
#include "single_pair/run.hpp"
#include "chessboard.hpp"
#include "test_support.hpp"
#include "text/format_text.hpp"

namespace rectify {
namespace {

using testing::chessboard_corners;
using testing::folder_entries;
using testing::ProcessResult;
using testing::read_file;
using testing::run_executable;
using testing::ScratchDir;
using testing::write_file;

// SAMPLE_DIR names the folder that holds the sample pair and its calibration files.
std::string sample(const char* name) {
    return std::string(SAMPLE_DIR) + "/" + name;
}

// Expects a CV_64F column of at least three values and divides by the third without checking it
// for zero.
cv::Point2d dehomogenise(const cv::Mat& v) {
    return {v.at<double>(0) / v.at<double>(2), v.at<double>(1) / v.at<double>(2)};
}

// Appends a 1 below a 3 x 1 CV_64F column, giving the 4 x 1 form that the 3 x 4 projection
// matrices take.
cv::Mat homogeneous(const cv::Mat& X) {
    cv::Mat h;
    cv::vconcat(X, cv::Mat::ones(1, 1, CV_64F), h);
    return h;
}

// ---- the cameras against the warp, on random rigs ----

struct Rig {
    // T is 4 x 4; its top three rows [R | t] take left-camera coordinates to right-camera ones, as
    // check_rig uses them.
    cv::Mat K_left, K_right, T;  // CV_32F, as the readers deliver them
    cv::Size left_size, right_size, output_size;
};

// Builds float intrinsics with no skew: a focal length from 400 to 1200 pixels, fy within 2 % of
// fx, and a principal point up to 30 pixels from the image centre.
cv::Mat random_intrinsics(cv::RNG& rng, cv::Size size) {
    const double f = rng.uniform(400.0, 1200.0);
    return (cv::Mat_<float>(3, 3) << f, 0, size.width / 2.0 + rng.uniform(-30.0, 30.0), 0,
            f * rng.uniform(0.98, 1.02), size.height / 2.0 + rng.uniform(-30.0, 30.0), 0, 0, 1);
}

// A rig with the right camera about b to the right of the left one, turned by
// up to max_angle (radians) about a random axis; max_angle 0 gives parallel
// optical axes, which the geometry treats with its degenerate rule.
Rig random_rig(cv::RNG& rng, cv::Size left_size, cv::Size right_size, double scale,
               double max_angle) {
    Rig rig;
    rig.left_size = left_size;
    rig.right_size = right_size;
    // output_size_for is dereferenced directly, so only scales it accepts may be passed here.
    rig.output_size = *output_size_for(left_size, scale);
    rig.K_left = random_intrinsics(rng, left_size);
    rig.K_right = random_intrinsics(rng, right_size);
    cv::Vec3d axis(rng.uniform(-1.0, 1.0), rng.uniform(-1.0, 1.0), rng.uniform(-1.0, 1.0));
    cv::Mat R;
    // The axis is normalised and then scaled by an angle drawn from [0, max_angle]. A max_angle of
    // 0 gives a zero vector and so the identity rotation.
    cv::Rodrigues(axis * (rng.uniform(0.0, max_angle) / cv::norm(axis)), R);
    const double b = rng.uniform(0.05, 0.5);
    // With t mostly -b along x, X_right = R X + t puts the right camera's centre about b along the
    // left camera's +x. The y and z offsets stay within 5 % of b.
    const cv::Vec3d t(-b, rng.uniform(-0.05, 0.05) * b, rng.uniform(-0.05, 0.05) * b);
    // Packs [R | t] into a 4 x 4 homogeneous matrix, then stores it as float to match what the
    // readers deliver.
    cv::Mat T = cv::Mat::eye(4, 4, CV_64F);
    R.copyTo(T(cv::Rect(0, 0, 3, 3)));
    cv::Mat(t).copyTo(T(cv::Rect(3, 0, 1, 3)));
    T.convertTo(rig.T, CV_32F);
    return rig;
}

// Where the warp takes output pixel `output` from: back through the resize
// (pixel centres: x_out = (x + 0.5) * s - 0.5) and through the warp map.
cv::Point2d source_of(const cv::Mat& H, cv::Point2d output, cv::Size warped, cv::Size out) {
    // Inverts the pixel-centre resize. With 640 warped and 320 output columns, sx = 0.5, so output
    // x = 0 maps to (0 + 0.5) / 0.5 - 0.5 = 0.5 in the warped image, and H then carries that point
    // to the source pixel.
    const double sx = static_cast<double>(out.width) / warped.width;
    const double sy = static_cast<double>(out.height) / warped.height;
    cv::Mat H64;
    H.convertTo(H64, CV_64F);
    const cv::Mat p =
        (cv::Mat_<double>(3, 1) << (output.x + 0.5) / sx - 0.5, (output.y + 0.5) / sy - 0.5, 1.0);
    return dehomogenise(H64 * p);
}

// Requires orthonormality to 1e-9 and a determinant of +1, which rules out reflections. R must be
// a 3 x 3 CV_64F matrix to compare against the identity.
bool is_rotation(const cv::Mat& R) {
    return cv::norm(R.t() * R, cv::Mat::eye(3, 3, CV_64F), cv::NORM_INF) < 1e-9 &&
           std::abs(cv::determinant(R) - 1.0) < 1e-9;
}

void check_rig(const Rig& rig, bool expect_degenerate, cv::RNG& rng) {
    // Stops at once if the degenerate rule's use differs from what the rig was built for, because
    // the checks below assume the matching case.
    const Rectification geometry = compute_rectification(rig.K_left, rig.K_right, rig.T);
    ASSERT_EQ(geometry.degenerate_rule_applied, expect_degenerate);
    const RectifiedCameras cameras = derive_cameras(
        rig.K_left, rig.K_right, rig.T, geometry, rig.left_size, rig.right_size, rig.output_size);
    ASSERT_TRUE(is_rotation(cameras.R1));
    ASSERT_TRUE(is_rotation(cameras.R2));

    // Double copies of the float inputs, so the checks below add no float rounding of their own.
    cv::Mat K_left, K_right, T;
    rig.K_left.convertTo(K_left, CV_64F);
    rig.K_right.convertTo(K_right, CV_64F);
    rig.T.convertTo(T, CV_64F);
    const cv::Mat R = T(cv::Rect(0, 0, 3, 3)), t = T(cv::Rect(3, 0, 1, 3));
    // When the sizes differ, each side has its own resize, so rows and Q are only checked for
    // equal sizes.
    const bool same_sizes = rig.left_size == rig.right_size;

    for (int i = 0; i < 50; ++i) {
        // A point seen by the left camera, 20 to 200 baselines away.
        const cv::Mat pixel =
            (cv::Mat_<double>(3, 1) << rng.uniform(0.0, 1.0 * rig.left_size.width),
             rng.uniform(0.0, 1.0 * rig.left_size.height), 1.0);
        // K_left^-1 gives a ray with z = 1, so the multiplier is the point's depth in the left
        // camera, 20 to 200 baselines away.
        const cv::Mat X = K_left.inv() * pixel * (rng.uniform(20.0, 200.0) * cameras.baseline);
        const cv::Mat X_right = R * X + t;
        // The point must also lie in front of the right camera for the projections below to be
        // compared.
        ASSERT_GT(X_right.at<double>(2), 0.0);

        // P1 and P2 take the rectified left frame as the world, as OpenCV's do.
        const cv::Mat rectified = cameras.R1 * X;
        const cv::Mat x1 = cameras.P1 * homogeneous(rectified);
        const cv::Mat x2 = cameras.P2 * homogeneous(rectified);
        const cv::Point2d out1 = dehomogenise(x1), out2 = dehomogenise(x2);
        // The warp fetches each output pixel from where the camera saw the point.
        const cv::Point2d seen1 = dehomogenise(K_left * X), seen2 = dehomogenise(K_right * X_right);
        // The tolerance is 2e-3 source pixels.
        EXPECT_LT(cv::norm(source_of(cameras.H1, out1, rig.left_size, rig.output_size) - seen1),
                  2e-3);
        EXPECT_LT(cv::norm(source_of(cameras.H2, out2, rig.right_size, rig.output_size) - seen2),
                  2e-3);
        // The third coordinate is the depth in the rectified frame.
        EXPECT_NEAR(x1.at<double>(2), rectified.at<double>(2), 1e-6 * cv::norm(X));
        EXPECT_GT(x2.at<double>(2), 0.0);
        // Both rectified frames differ by the baseline, along x only (to the
        // precision of the float rotation read from the file).
        const cv::Mat offset = rectified - cameras.R2 * X_right;
        // The sign of the x offset is left open; only its size must equal the baseline.
        EXPECT_NEAR(std::abs(offset.at<double>(0)), cameras.baseline, 1e-6 * cv::norm(X));
        EXPECT_NEAR(offset.at<double>(1), 0.0, 1e-6 * cv::norm(X));
        EXPECT_NEAR(offset.at<double>(2), 0.0, 1e-6 * cv::norm(X));
        if (!same_sizes) {
            continue;  // the rows do not correspond, and Q does not apply
        }
        // The point must land on the same row in both outputs, to within 2e-3 pixels.
        EXPECT_NEAR(out1.y, out2.y, 2e-3);
        // Q takes (x, y, disparity, 1) to homogeneous rectified coordinates, with disparity taken
        // as left x minus right x; dividing by the fourth component recovers the point.
        const cv::Mat v =
            cameras.Q * (cv::Mat_<double>(4, 1) << out1.x, out1.y, out1.x - out2.x, 1);
        const cv::Mat recovered = v.rowRange(0, 3) / v.at<double>(3);
        EXPECT_LT(cv::norm(recovered - rectified), 1e-4 * cv::norm(X));
    }
    if (!same_sizes) {
        return;
    }
    // OpenCV's own reprojection with Q, at whole output pixels: points built on
    // the rays of the left output and seen by P2 come back where they were.
    cv::Mat disparity(rig.output_size, CV_32F, cv::Scalar(0));
    std::vector<std::pair<cv::Point, cv::Mat>> expected;
    // The inverse of P1's left 3 x 3 block turns an output pixel into a ray in the rectified
    // frame. So X here is already rectified, unlike in the loop above.
    const cv::Mat M1_inverse = cameras.P1.colRange(0, 3).inv();
    for (int i = 0; i < 5; ++i) {
        const cv::Point at(rng.uniform(0, rig.output_size.width),
                           rng.uniform(0, rig.output_size.height));
        const cv::Mat X = M1_inverse * (cv::Mat_<double>(3, 1) << at.x, at.y, 1.0) *
                          (rng.uniform(20.0, 200.0) * cameras.baseline);
        // The point's disparity is its column in the left output minus the column P2 projects it
        // to.
        disparity.at<float>(at) =
            static_cast<float>(at.x - dehomogenise(cameras.P2 * homogeneous(X)).x);
        expected.emplace_back(at, X);
    }
    cv::Mat points;
    // The result is float, which is why the comparison allows a relative error of 1e-4.
    cv::reprojectImageTo3D(disparity, points, cameras.Q, false, CV_32F);
    for (const auto& [at, point] : expected) {
        const cv::Vec3f got = points.at<cv::Vec3f>(at);
        EXPECT_GT(got[2], 0.0f);
        EXPECT_LT(cv::norm(cv::Vec3d(got) - cv::Vec3d(point)), 1e-4 * cv::norm(point));
    }
}

TEST(InspectCameras, ProjectionsLandWhereTheWarpTakesThePixelsFrom) {
    // A fixed seed makes the random rigs the same on every run.
    cv::RNG rng(20240611);
    const struct {
        cv::Size left, right;
        double scale, max_angle;
        bool degenerate;
    } rigs[] = {
        {{640, 480}, {640, 480}, 1.0, 0.08, false},
        {{640, 480}, {640, 480}, 0.5, 0.08, false},
        {{1280, 720}, {1280, 720}, 1.7, 0.15, false},
        {{640, 480}, {800, 600}, 1.3, 0.08, false},  // sizes differ: each side its own resize
        {{640, 480}, {640, 480}, 1.0, 0.0, true},    // parallel axes: the degenerate rule
    };
    // One generator serves all four trials and the checks inside them, so each of the 20 rigs
    // differs from the others.
    for (int trial = 0; trial < 4; ++trial) {
        for (const auto& r : rigs) {
            SCOPED_TRACE(::testing::Message() << "trial " << trial << ", " << r.left << " / "
                                              << r.right << " at " << r.scale);
            check_rig(random_rig(rng, r.left, r.right, r.scale, r.max_angle), r.degenerate, rng);
        }
    }
}

TEST(InspectCameras, ResizeMatrixFollowsBilinearResizing) {
    // A smooth blob at a known place in a warped image: after the resize its
    // centroid lies where resize_matrix puts it (pixel centres align, so the
    // naive x * s is off by (s - 1) / 2).
    const cv::Size warped_size(64, 48);
    // A Gaussian blob of variance 9, from exp(-r^2 / 18), placed between pixel centres so that the
    // centroid is fractional.
    const cv::Point2d blob(20.3, 17.6);
    cv::Mat warped(warped_size, CV_8UC3);
    for (int y = 0; y < warped.rows; ++y) {
        for (int x = 0; x < warped.cols; ++x) {
            const double r2 = (x - blob.x) * (x - blob.x) + (y - blob.y) * (y - blob.y);
            warped.at<cv::Vec3b>(y, x) =
                cv::Vec3b::all(cv::saturate_cast<uchar>(250 * std::exp(-r2 / 18.0)));
        }
    }
    // Covers upsampling by 2.5, downsampling by 1.6, and unequal scales along x and y (101 / 64
    // across, 1 down).
    for (const cv::Size output : {cv::Size(160, 120), cv::Size(40, 30), cv::Size(101, 48)}) {
        cv::Mat grey;
        cv::extractChannel(resize_to_output(warped, output), grey, 0);
        const cv::Moments m = cv::moments(grey);
        // The intensity-weighted centroid, taken from the image moments of one channel.
        const cv::Point2d centroid(m.m10 / m.m00, m.m01 / m.m00);
        // For 64 to 160 columns, s = 2.5, and the pixel-centre rule maps x = 20.3 to (20.3 + 0.5)
        // * 2.5 - 0.5 = 51.5. The naive 20.3 * 2.5 gives 50.75, which is off by (2.5 - 1) / 2 =
        // 0.75.
        const cv::Point2d expected = dehomogenise(resize_matrix(warped_size, output) *
                                                  (cv::Mat_<double>(3, 1) << blob.x, blob.y, 1));
        EXPECT_LT(cv::norm(centroid - expected), 0.05) << output << ": " << centroid;
    }
}

// ---- the metric check on the sample pair ----

// Mean absolute relative error of the distances between neighbouring corners
// of the 9 x 6 grid, which are one square (one unit) apart.
double square_error(const std::vector<cv::Point3d>& points) {
    // Points must be in row-major grid order with nine per row. Each corner pairs with its right
    // neighbour, unless it ends a row, and with the corner below, unless it is on the last row: 8
    // x 6 + 9 x 5 = 93 pairs.
    double sum = 0.0;
    int count = 0;
    for (int i = 0; i < 54; ++i) {
        // -1 marks a missing neighbour and is skipped below.
        for (const int j : {i % 9 < 8 ? i + 1 : -1, i + 9 < 54 ? i + 9 : -1}) {
            if (j >= 0) {
                sum += std::abs(cv::norm(points[i] - points[j]) - 1.0);
                ++count;
            }
        }
    }
    return sum / count;
}

// triangulatePoints returns a 4 x N homogeneous matrix, so it is converted to double and each
// column is divided by its fourth component. P1 and P2 fix the frame of the result.
template <typename PointType>
std::vector<cv::Point3d> triangulate(const cv::Mat& P1, const cv::Mat& P2,
                                     const std::vector<PointType>& left,
                                     const std::vector<PointType>& right) {
    cv::Mat homogeneous_points;
    cv::triangulatePoints(P1, P2, left, right, homogeneous_points);
    homogeneous_points.convertTo(homogeneous_points, CV_64F);
    std::vector<cv::Point3d> points;
    for (int i = 0; i < homogeneous_points.cols; ++i) {
        const cv::Mat c = homogeneous_points.col(i);
        const double w = c.at<double>(3);
        points.emplace_back(c.at<double>(0) / w, c.at<double>(1) / w, c.at<double>(2) / w);
    }
    return points;
}

TEST(InspectMetric, SampleCornersTriangulateOneSquareApart) {
    // The images are copied into a scratch folder, where the rectified outputs are written and
    // then read below.
    ScratchDir dir;
    std::filesystem::copy_file(sample("left.png"), dir.file("left.png"));
    std::filesystem::copy_file(sample("right.png"), dir.file("right.png"));
    const RunArguments arguments{sample("T.txt"),      sample("K_left.txt"),  sample("K_right.txt"),
                                 dir.file("left.png"), dir.file("right.png"), 1.0};
    CollectingReporter reporter;
    // Runs the tool end to end first; prepare_run then rebuilds the same matrices so the cameras
    // can be derived for the check.
    ASSERT_TRUE(rectify_images(arguments, reporter)) << reporter.text();
    const std::optional<PreparedRun> run = prepare_run(arguments, reporter);
    ASSERT_TRUE(run) << reporter.text();
    const RectifiedCameras cameras =
        derive_cameras(run->K_left, run->K_right, run->T, run->geometry,
                       run->left_image.size(), run->right_image.size(), run->output_size);

    // The sample shows a 9 x 6 chessboard, so exactly 54 corners are required in each output.
    const auto left = chessboard_corners(cv::imread(dir.file("left_rectified.ppm")));
    auto right = chessboard_corners(cv::imread(dir.file("right_rectified.ppm")));
    ASSERT_EQ(left.size(), 54u);
    ASSERT_EQ(right.size(), 54u);
    // If the left grid's first corner lies nearer the right grid's last one, the right list runs
    // the other way round. Reversing it pairs the corners by index.
    if (cv::norm(left.front() - right.front()) > cv::norm(left.front() - right.back())) {
        std::reverse(right.begin(), right.end());
    }
    double mean_dy = 0.0, max_dy = 0.0;
    std::vector<cv::Point3d> from_disparity;
    for (size_t i = 0; i < left.size(); ++i) {
        // The per-pair row mismatch; its mean and maximum bound how well the rows line up.
        const double dy = std::abs(left[i].y - right[i].y);
        mean_dy += dy / 54.0;
        max_dy = std::max(max_dy, dy);
        // Each point is rebuilt from its disparity through Q and must lie in front of the camera.
        const cv::Mat v = cameras.Q * (cv::Mat_<double>(4, 1) << left[i].x, left[i].y,
                                       left[i].x - right[i].x, 1.0);
        from_disparity.emplace_back(v.at<double>(0) / v.at<double>(3),
                                    v.at<double>(1) / v.at<double>(3),
                                    v.at<double>(2) / v.at<double>(3));
        EXPECT_GT(from_disparity.back().z, 0.0);
    }
    EXPECT_LT(mean_dy, 0.6);
    EXPECT_LT(max_dy, 1.5);
    // Both errors are in units of one square, so 0.02 means 2 %.
    const double with_projections = square_error(triangulate(cameras.P1, cameras.P2, left, right));
    const double with_q = square_error(from_disparity);

    // Without the resampling: the raw corners carried through the final
    // transforms triangulate with P1, P2 to the points the original
    // calibration gives (up to the linear triangulation's own dependence on the
    // frame, a few 1e-4 of a square here).
    const auto raw_left = chessboard_corners(run->left_image);
    auto raw_right = chessboard_corners(run->right_image);
    ASSERT_EQ(raw_left.size(), 54u);
    ASSERT_EQ(raw_right.size(), 54u);
    if (cv::norm(raw_left.front() - raw_right.front()) >
        cv::norm(raw_left.front() - raw_right.back())) {
        std::reverse(raw_right.begin(), raw_right.end());
    }
    cv::Mat K_left, K_right, T, T1, T2;
    run->K_left.convertTo(K_left, CV_64F);
    run->K_right.convertTo(K_right, CV_64F);
    run->T.convertTo(T, CV_64F);
    run->geometry.T1.convertTo(T1, CV_64F);
    run->geometry.T2.convertTo(T2, CV_64F);
    // Moves the raw corners by the geometry's T1 or T2 alone, with no resampling, so corner
    // detection on warped images plays no part.
    auto carried = [](const cv::Mat& Tk, const std::vector<cv::Point2f>& corners) {
        std::vector<cv::Point2d> out;
        for (const cv::Point2f& c : corners) {
            out.push_back(dehomogenise(Tk * (cv::Mat_<double>(3, 1) << c.x, c.y, 1.0)));
        }
        return out;
    };
    // Uses the original cameras: K_left [I | 0] on the left, and K_right times the top three rows
    // of T, that is [R | t], on the right.
    const auto raw_points = triangulate(K_left * cv::Mat::eye(3, 4, CV_64F),
                                        K_right * T.rowRange(0, 3), raw_left, raw_right);
    const auto carried_points =
        triangulate(cameras.P1, cameras.P2, carried(T1, raw_left), carried(T2, raw_right));
    // P1 and P2 give the rectified frame; R1 carries it back to the left camera's.
    const cv::Matx33d to_left = cv::Matx33d(cameras.R1).t();
    // Each carried point, turned back into the left frame, must match its raw point within 1e-3 of
    // a square.
    for (size_t i = 0; i < raw_points.size(); ++i) {
        EXPECT_LT(cv::norm(raw_points[i] - to_left * carried_points[i]), 1e-3) << i;
    }
    // The printed line records the errors and row offsets in the test log; only the thresholds
    // below can fail the test.
    std::printf(
        "adjacent-corner distance error: raw corners %.2f %%, outputs with P1/P2 %.2f %%, with "
        "Q %.2f %%; rows %.3f px mean, %.3f px max\n",
        100 * square_error(raw_points), 100 * with_projections, 100 * with_q, mean_dy, max_dy);
    // Both outputs must keep neighbouring corners within 3.5 % of one square on average.
    EXPECT_LT(with_projections, 0.035);
    EXPECT_LT(with_q, 0.035);
}

// ---- the report's measures ----

TEST(InspectReport, CoverageFollowsTheWarpBoundsRule) {
    // 40 x 30 is 1200 pixels. The identity covers 39 x 29 of them, a mean of 0.9425, and the half
    // shift covers 38 x 29, or 0.918.
    const cv::Size size(40, 30);
    const cv::Mat identity = cv::Mat::eye(3, 3, CV_32F);
    // The last column and row count as outside; a half-pixel shift rounds up
    // and loses one more column.
    EXPECT_DOUBLE_EQ(cv::mean(source_coverage(size, identity, size))[0], 39.0 * 29 / 1200);
    const cv::Mat half_shift = (cv::Mat_<float>(3, 3) << 1, 0, 0.5, 0, 1, 0, 0, 0, 1);
    EXPECT_DOUBLE_EQ(cv::mean(source_coverage(size, half_shift, size))[0], 38.0 * 29 / 1200);
    // The coverage map takes the output size it is given, not the source's.
    EXPECT_EQ(source_coverage(size, identity, cv::Size(80, 60)).size(), cv::Size(80, 60));
}

TEST(InspectReport, LocalScaleMeasuresTheStretch) {
    const cv::Size size(40, 30), doubled(80, 60);
    const cv::Mat identity = cv::Mat::eye(3, 3, CV_32F);
    // Doubling 40 x 30 to 80 x 60 through the resize alone stretches the image uniformly by 2.
    const ScaleRange resized = local_scale_range(identity, resize_matrix(size, doubled),
                                                 source_coverage(size, identity, doubled));
    EXPECT_NEAR(resized.smallest, 2.0, 1e-12);
    EXPECT_NEAR(resized.largest, 2.0, 1e-12);
    // Perspective: the map from output to source h(x) = x / (1 + 0.02 x)
    // shrinks the source by (1 + 0.02 x)^(3/2) towards the right.
    const cv::Mat tilted = (cv::Mat_<float>(3, 3) << 1, 0, 0, 0, 1, 0, 0.02f, 0, 1);
    const ScaleRange range =
        local_scale_range(tilted, cv::Mat::eye(3, 3, CV_64F), source_coverage(size, tilted, size));
    EXPECT_GT(range.largest / range.smallest, 2.0);
    // A shift of 1000 pixels sends every output pixel outside the 40 x 30 source. With nothing
    // covered, the smallest scale comes back as NaN.
    const cv::Mat far_away = (cv::Mat_<float>(3, 3) << 1, 0, 1000, 0, 1, 0, 0, 0, 1);
    EXPECT_TRUE(std::isnan(local_scale_range(far_away, cv::Mat::eye(3, 3, CV_64F),
                                             source_coverage(size, far_away, size))
                               .smallest));
}

// The least a report needs: the two warps, identity intrinsics and a unit baseline, with every
// other member left at its default.
RectifiedCameras plain_cameras(const cv::Mat& H1, const cv::Mat& H2, cv::Size size) {
    RectifiedCameras cameras;
    cameras.output_size = size;
    cameras.H1 = H1;
    cameras.H2 = H2;
    cameras.K1 = cv::Mat::eye(3, 3, CV_64F);
    cameras.K2 = cv::Mat::eye(3, 3, CV_64F);
    cameras.baseline = 1.0;
    return cameras;
}

TEST(InspectReport, WarnsWhereTheResultDeservesIt) {
    const cv::Size size(40, 30);
    const cv::Mat identity = cv::Mat::eye(3, 3, CV_32F);
    const ImageSizes equal{size, size, size};
    // Identity warps on equal sizes must raise no warning at all.
    const RectifiedCameras good = plain_cameras(identity, identity, size);
    EXPECT_TRUE(build_report(equal, good, source_coverage(size, identity, size),
                             source_coverage(size, identity, size))
                    .warnings.empty());

    // Shifting by 25 of 40 columns leaves only output columns 0 to 13 covered. The tilted warp
    // repeats the stretch from the test above, on a right image of a different size.
    const cv::Mat shifted = (cv::Mat_<float>(3, 3) << 1, 0, 25, 0, 1, 0, 0, 0, 1);
    const cv::Mat tilted = (cv::Mat_<float>(3, 3) << 1, 0, 0, 0, 1, 0, 0.02f, 0, 1);
    const cv::Size other(50, 30);
    const ImageSizes differing{size, other, size};
    const InspectionReport report =
        build_report(differing, plain_cameras(shifted, tilted, size),
                     source_coverage(size, shifted, size), source_coverage(other, tilted, size));
    // Exactly three warnings, in this order: the size difference, the left coverage, then the
    // right warp's scale change.
    ASSERT_EQ(report.warnings.size(), 3u);
    EXPECT_NE(report.warnings[0].find("differ in size"), std::string::npos);
    EXPECT_NE(report.warnings[1].find("left output holds image pixels on only"), std::string::npos);
    EXPECT_NE(report.warnings[2].find("right warp's local scale changes"), std::string::npos);
}

// A strict JSON syntax check (RFC 8259): no NaN, no bare control characters.
class JsonChecker {
  public:
    // Checks by recursive descent over a view of the text, which must outlive the checker. i_ is
    // the read position, and valid() requires one value followed only by whitespace.
    explicit JsonChecker(std::string_view text) : s_(text) {}
    bool valid() {
        const bool ok = value();
        skip();
        return ok && i_ == s_.size();
    }

  private:
    // Anything that is not a string, object, array or literal is tried as a number. A bare nan
    // therefore fails: it starts with n but is not null.
    bool value() {
        skip();
        if (i_ >= s_.size()) {
            return false;
        }
        switch (s_[i_]) {
            case '{':
                return sequence('}', true);
            case '[':
                return sequence(']', false);
            case '"':
                return string();
            case 't':
                return literal("true");
            case 'f':
                return literal("false");
            case 'n':
                return literal("null");
            default:
                return number();
        }
    }
    // Empty containers are accepted at once. Objects need a string key and a colon before each
    // value. A trailing comma fails because the closing bracket cannot parse as the next item.
    bool sequence(char close, bool members) {
        ++i_;
        skip();
        if (consume(close)) {
            return true;
        }
        do {
            skip();
            if (members && !(string() && (skip(), consume(':')))) {
                return false;
            }
            if (!value()) {
                return false;
            }
            skip();
        } while (consume(','));
        return consume(close);
    }
    bool string() {
        if (!consume('"')) {
            return false;
        }
        while (i_ < s_.size()) {
            const char c = s_[i_++];
            if (c == '"') {
                return true;
            }
            if (static_cast<unsigned char>(c) < 0x20) {
                return false;
            }
            if (c == '\\') {
                if (i_ >= s_.size()) {
                    return false;
                }
                const char e = s_[i_++];
                if (e == 'u') {
                    if (i_ + 4 > s_.size() ||
                        !std::all_of(s_.begin() + i_, s_.begin() + i_ + 4,
                                     [](char h) { return std::isxdigit(h); })) {
                        return false;
                    }
                    i_ += 4;
                } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
                    return false;
                }
            }
        }
        return false;
    }
    // -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
    bool number() {
        consume('-');
        if (!consume('0') && !digits()) {
            return false;
        }
        if (consume('.') && !digits()) {
            return false;
        }
        // The exponent's sign is optional, but at least one digit must follow it.
        if (consume('e') || consume('E')) {
            if (!consume('+')) {
                consume('-');
            }
            return digits();
        }
        return true;
    }
    bool digits() {
        const size_t start = i_;
        while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) {
            ++i_;
        }
        return i_ > start;
    }
    // substr is clamped at the end of the text, so a literal cut off there compares unequal.
    bool literal(std::string_view word) {
        if (s_.substr(i_, word.size()) != word) {
            return false;
        }
        i_ += word.size();
        return true;
    }
    bool consume(char c) {
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    void skip() {
        while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) {
            ++i_;
        }
    }

    std::string_view s_;
    size_t i_ = 0;
};

TEST(InspectReport, JsonStaysValidForAwkwardValues) {
    // The checker must itself reject NaN and a raw newline inside a string.
    EXPECT_FALSE(JsonChecker("{\"a\": nan}").valid());  // the checker itself is strict
    EXPECT_FALSE(JsonChecker("{\"a\": \"x\ny\"}").valid());
    InspectionReport report;
    // NaN and infinity must be written as null, and the quotes, newline, backslash and tab in the
    // warning must all be escaped.
    report.left.scale = {std::nan(""), std::nan("")};
    report.right.fx = INFINITY;
    report.warnings = {"a \"quoted\"\nline\\ with\ttab"};
    const std::string json = format_report_json(report);
    EXPECT_TRUE(JsonChecker(json).valid()) << json;
    EXPECT_NE(json.find("\"smallest_scale\": null"), std::string::npos);
    EXPECT_NE(json.find("\"fx\": null"), std::string::npos);
}

// ---- the command line ----

double json_value(const std::string& json, const std::string& key) {
    // Finds the first "key": followed by a space and parses the number after it; the extra 4 skips
    // the two quotes, the colon and the space. Returns NaN if the key is absent.
    const size_t at = json.find("\"" + key + "\": ");
    return at == std::string::npos ? std::nan("")
                                   : std::strtod(json.c_str() + at + key.size() + 4, nullptr);
}

class InspectProcess : public ::testing::Test {
  protected:
    // Each test starts from a scratch folder holding just the five sample inputs. The executable
    // runs there, so relative names resolve against it.
    void SetUp() override {
        for (const char* name : {"T.txt", "K_left.txt", "K_right.txt", "left.png", "right.png"}) {
            std::filesystem::copy_file(sample(name), dir.file(name));
        }
    }
    // Options come first, then the six positional arguments: T, K_left, K_right, the left and
    // right images, and the scale.
    ProcessResult inspect(std::vector<std::string> options, const std::string& scale = "1.0",
                          const std::string& left = "left.png") {
        std::vector<std::string> arguments{"stereo-rectify-inspect"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        for (const std::string& a :
             {std::string("T.txt"), std::string("K_left.txt"), std::string("K_right.txt"), left,
              std::string("right.png"), scale}) {
            arguments.push_back(a);
        }
        return run_executable(STEREO_RECTIFY_INSPECT_EXE, arguments, dir.path().string());
    }
    ProcessResult inspect_raw(const std::vector<std::string>& arguments) {
        return run_executable(STEREO_RECTIFY_INSPECT_EXE, arguments, dir.path().string());
    }
    // Listed in byte order, uppercase before lowercase, and compared exactly with the folder's
    // listing, so any extra file makes the comparison fail.
    std::vector<std::string> inputs_only() const {
        return {"K_left.txt", "K_right.txt", "T.txt", "left.png", "right.png"};
    }

    ScratchDir dir;
};

TEST_F(InspectProcess, ReportsOnStandardOutputAndWritesNothing) {
    // A plain run prints the text report and must leave only the inputs in the folder.
    const ProcessResult result = inspect({});
    EXPECT_EQ(result.exit_status, 0) << result.errors;
    EXPECT_EQ(result.errors, "");
    // Lines ending in a newline pin the whole value; the others check only a prefix.
    for (const char* line :
         {"output size      640 x 480\n", "left output      fx ", "baseline         3.34",
          "degenerate rule  not applied\n", "image pixels     left ", "local scale      left "}) {
        EXPECT_NE(result.output.find(line), std::string::npos) << line << "\n" << result.output;
    }
    EXPECT_EQ(result.output.find("warning"), std::string::npos);
    EXPECT_EQ(folder_entries(dir.path()), inputs_only());
}

TEST_F(InspectProcess, HelpAndUsageErrors) {
    // --help prints its usage on standard output and exits with status 0.
    const ProcessResult help = inspect_raw({"stereo-rectify-inspect", "--help"});
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_EQ(help.output.rfind("Usage: stereo-rectify-inspect", 0), 0u) << help.output;
    EXPECT_EQ(help.errors, "");

    // No arguments, an unknown option, a missing scale, an option after the positionals, --cameras
    // without its value, and --preview= with an empty one. Each must exit 2 with a single line on
    // standard error.
    const std::vector<std::vector<std::string>> misuses = {
        {"stereo-rectify-inspect"},
        {"stereo-rectify-inspect", "--frobnicate", "T.txt", "K_left.txt", "K_right.txt", "left.png",
         "right.png", "1"},
        {"stereo-rectify-inspect", "T.txt", "K_left.txt", "K_right.txt", "left.png", "right.png"},
        {"stereo-rectify-inspect", "T.txt", "K_left.txt", "K_right.txt", "left.png", "right.png",
         "1", "--json"},
        {"stereo-rectify-inspect", "--cameras"},
        {"stereo-rectify-inspect", "--preview=", "T.txt", "K_left.txt", "K_right.txt", "left.png",
         "right.png", "1"},
    };
    for (const auto& arguments : misuses) {
        const ProcessResult result = inspect_raw(arguments);
        EXPECT_EQ(result.exit_status, 2) << arguments.size();
        EXPECT_EQ(result.output, "");
        EXPECT_EQ(std::count(result.errors.begin(), result.errors.end(), '\n'), 1) << result.errors;
    }
    EXPECT_EQ(folder_entries(dir.path()), inputs_only());
}

TEST_F(InspectProcess, FailedRunsExitWithOneAndOneMessage) {
    // A missing image exits with status 1, and the message starts standard error.
    const ProcessResult missing = inspect({}, "1.0", "missing.png");
    EXPECT_EQ(missing.exit_status, 1);
    EXPECT_EQ(missing.output, "");
    EXPECT_EQ(missing.errors.rfind("Cannot open file missing.png.", 0), 0u) << missing.errors;

    // A calibration file that cannot be opened is named once, not twice.
    std::filesystem::remove(dir.file("T.txt"));
    const ProcessResult no_calibration = inspect({});
    EXPECT_EQ(no_calibration.exit_status, 1);
    // The whole of standard error is this one line.
    EXPECT_EQ(no_calibration.errors, "Cannot open file T.txt.\n");
    std::filesystem::copy_file(sample("T.txt"), dir.file("T.txt"));

    // "--" ends the options, so a negative scale reaches the run.
    const ProcessResult negative = inspect({"--"}, "-1");
    EXPECT_EQ(negative.exit_status, 1);
    EXPECT_EQ(negative.errors.rfind("Invalid scale factor -1:", 0), 0u) << negative.errors;
    // None of the failed runs may leave a file behind.
    EXPECT_EQ(folder_entries(dir.path()), inputs_only());
}

TEST_F(InspectProcess, WritesCamerasPreviewAnaglyphAndJson) {
    // Uses both option forms, --preview=value and a value in the next argument. Scale 0.5 halves
    // the 640 x 480 sample to 320 x 240.
    const ProcessResult result = inspect({"--cameras", "cameras.yml", "--preview=preview.png",
                                          "--anaglyph", "anaglyph.png", "--json"},
                                         "0.5");
    ASSERT_EQ(result.exit_status, 0) << result.errors;
    EXPECT_TRUE(JsonChecker(result.output).valid()) << result.output;
    // The sample rig's baseline, also checked in the cameras file below.
    EXPECT_NEAR(json_value(result.output, "baseline"), 3.3449, 1e-3);
    EXPECT_NE(result.output.find("\"output_size\": [320, 240]"), std::string::npos);

    cv::FileStorage storage(dir.file("cameras.yml"), cv::FileStorage::READ);
    ASSERT_TRUE(storage.isOpened());
    cv::Size image_size;
    cv::Mat H1, P1, P2, R1, R2, Q;
    storage["image_size"] >> image_size;
    storage["H1"] >> H1;
    storage["P1"] >> P1;
    storage["P2"] >> P2;
    storage["R1"] >> R1;
    storage["R2"] >> R2;
    storage["Q"] >> Q;
    EXPECT_EQ(image_size, cv::Size(320, 240));
    EXPECT_EQ(P1.size(), cv::Size(4, 3));
    EXPECT_EQ(P2.size(), cv::Size(4, 3));
    EXPECT_EQ(Q.size(), cv::Size(4, 4));
    EXPECT_TRUE(is_rotation(R1) && is_rotation(R2));
    EXPECT_NEAR(static_cast<double>(storage["baseline"]), 3.3449, 1e-3);
    EXPECT_EQ(static_cast<int>(storage["degenerate_rule_applied"]), 0);
    CollectingReporter reporter;
    const auto run = prepare_run({sample("T.txt"), sample("K_left.txt"), sample("K_right.txt"),
                                  dir.file("left.png"), dir.file("right.png"), 0.5},
                                 reporter);
    ASSERT_TRUE(run);
    // The H1 written to the file must equal the run's own, bit for bit.
    EXPECT_EQ(cv::norm(H1, run->geometry.H1, cv::NORM_INF), 0.0);

    // The preview shows stereo-rectify's own outputs, guide rows aside.
    const ProcessResult rectified = testing::run_process(
        {"stereo-rectify", "T.txt", "K_left.txt", "K_right.txt", "left.png", "right.png", "0.5"},
        dir.path().string());
    // Only the exit status of 1 is asserted; the rectified outputs the batch tool leaves in the
    // folder are what the preview must reproduce.
    ASSERT_EQ(rectified.exit_status, 1) << rectified.output;
    const cv::Mat preview = cv::imread(dir.file("preview.png"));
    const cv::Mat anaglyph = cv::imread(dir.file("anaglyph.png"));
    // The preview places the two 320 x 240 outputs side by side.
    ASSERT_EQ(preview.size(), cv::Size(640, 240));
    ASSERT_EQ(anaglyph.size(), cv::Size(320, 240));
    const cv::Mat left = cv::imread(dir.file("left_rectified.ppm"));
    const cv::Mat right = cv::imread(dir.file("right_rectified.ppm"));
    for (int y = 0; y < 240; ++y) {
        // Guide rows fall at the middle of each GUIDE_LINE_SPACING period and are drawn in pure
        // green, BGR (0, 255, 0). Every other row must match the outputs exactly.
        const bool guide = y % GUIDE_LINE_SPACING == GUIDE_LINE_SPACING / 2;
        const cv::Mat row = preview.row(y);
        if (guide) {
            EXPECT_EQ(row.at<cv::Vec3b>(0, 5), cv::Vec3b(0, 255, 0));
            continue;
        }
        EXPECT_EQ(cv::norm(row.colRange(0, 320), left.row(y), cv::NORM_INF), 0.0) << y;
        EXPECT_EQ(cv::norm(row.colRange(320, 640), right.row(y), cv::NORM_INF), 0.0) << y;
    }
    // Anaglyph: red from the left output, green and blue from the right one.
    cv::Mat channels[3], left_grey, right_grey;
    cv::split(anaglyph, channels);
    cv::cvtColor(left, left_grey, cv::COLOR_BGR2GRAY);
    cv::cvtColor(right, right_grey, cv::COLOR_BGR2GRAY);
    // cv::split gives the channels in BGR order, so channel 2 is red.
    EXPECT_EQ(cv::norm(channels[2], left_grey, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(channels[1], right_grey, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(channels[0], right_grey, cv::NORM_INF), 0.0);
}

TEST_F(InspectProcess, ARealRigIsInspectedAsTheBatchToolRectifiesIt) {
    // The raw rig's calibration and one image pair; the rectifier below is built for their 640 x
    // 480 size.
    for (const char* name : {"stereo.yml", "left01.jpg", "right01.jpg"}) {
        std::filesystem::copy_file(std::string(RAW_DIR) + "/" + name, dir.file(name));
    }
    // With --calibration, the positional arguments shrink to the two images and the scale.
    const ProcessResult result = inspect_raw(
        {"stereo-rectify-inspect", "--calibration", "stereo.yml", "--cameras", "c.yml", "--preview",
         "p.png", "--json", "left01.jpg", "right01.jpg", "0.5"});
    ASSERT_EQ(result.exit_status, 0) << result.errors;
    // The core's rectifier with the same options: the same cameras, byte for byte.
    RectifyOptions options;
    options.scale = 0.5;
    // Built from the same file with the same scale, the core's rectifier must produce a cameras
    // file identical to the tool's.
    const Rectifier rectifier(load_calibration_files({dir.file("stereo.yml")}), options,
                              cv::Size(640, 480));
    EXPECT_EQ(read_file(dir.file("c.yml")), format_cameras_yaml(rectifier.cameras()));
    EXPECT_EQ(cv::imread(dir.file("p.png")).size(), cv::Size(640, 240));
    EXPECT_NE(result.output.find("\"output_size\": [320, 240]"), std::string::npos) << result.output;
    // Spherical outputs: the cameras file of the batch tool's projection, and
    // the pixels per radian where a planar report gives focal lengths.
    options.projection = Projection::spherical;
    const Rectifier sphere(load_calibration_files({dir.file("stereo.yml")}), options,
                           cv::Size(640, 480));
    const ProcessResult spherical = inspect_raw(
        {"stereo-rectify-inspect", "--calibration", "stereo.yml", "--projection", "spherical",
         "--cameras", "s.yml", "--json", "left01.jpg", "right01.jpg", "0.5"});
    ASSERT_EQ(spherical.exit_status, 0) << spherical.errors;
    EXPECT_EQ(read_file(dir.file("s.yml")), format_cameras_yaml(sphere.cameras()));
    // For spherical outputs, fx is reported as 1 / step and printed with %.10g.
    EXPECT_NE(spherical.output.find(format_text("\"fx\": %.10g", 1.0 / sphere.cameras().step)),
              std::string::npos)
        << spherical.output;
    // The rig's form takes three arguments.
    EXPECT_EQ(inspect_raw({"stereo-rectify-inspect", "--calibration", "stereo.yml", "T.txt",
                           "K_left.txt", "K_right.txt", "left.png", "right.png", "1"})
                  .exit_status,
              2);
}

TEST_F(InspectProcess, UnwritableOutputsFailCleanly) {
    std::filesystem::create_directory(dir.file("folder"));
    // A folder named as an output is refused before anything is written.
    const ProcessResult into_folder = inspect({"--preview", "folder"});
    EXPECT_EQ(into_folder.exit_status, 1);
    EXPECT_EQ(into_folder.output, "");
    EXPECT_EQ(into_folder.errors, "Refusing to write folder: it is not a regular file.\n");
    // All of a run's files or none: the cameras are not written when the
    // preview cannot be.
    const ProcessResult nowhere =
        inspect({"--cameras", "cameras.yml", "--preview", "no/such/folder/preview.png"});
    EXPECT_EQ(nowhere.exit_status, 1);
    EXPECT_EQ(nowhere.errors, "Cannot write file no/such/folder/preview.png.\n");
    // "folder" sorts between T.txt and left.png, hence index 3.
    std::vector<std::string> expected = inputs_only();
    expected.insert(expected.begin() + 3, "folder");
    EXPECT_EQ(folder_entries(dir.path()), expected);
    // The refused runs left the new folder empty.
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("folder")));

    // A file asked for that would replace an input, or another file asked for.
    const std::string source = testing::read_file(dir.file("left.png"));
    // ./left.png names the input left.png with another spelling; it is still refused, and the
    // input's bytes stay unchanged.
    const ProcessResult over_input = inspect({"--preview", "./left.png"});
    EXPECT_EQ(over_input.exit_status, 1);
    EXPECT_EQ(over_input.errors, "Refusing to write ./left.png: it is the input file left.png.\n");
    EXPECT_EQ(testing::read_file(dir.file("left.png")), source);
    // The same path given for two outputs is refused.
    const ProcessResult twice = inspect({"--preview", "x.png", "--anaglyph", "x.png"});
    EXPECT_EQ(twice.exit_status, 1);
    EXPECT_EQ(twice.errors, "Refusing to write x.png twice.\n");
    EXPECT_EQ(folder_entries(dir.path()), expected);
}

}  // namespace
}  // namespace rectify
