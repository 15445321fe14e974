// The three views: their defining properties, and the accuracy of the full
// view on the raw (distorted) sample pair.

#include <gtest/gtest.h>

#include <cstdio>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>

#include "single_pair/run.hpp"
#include "calibration/calibration_files.hpp"
#include "chessboard.hpp"
#include "geometry/matrix.hpp"
#include "geometry/rectify_maps.hpp"
#include "geometry/rectified_cameras.hpp"
#include "geometry/views.hpp"
#include "imaging/remap.hpp"
#include "imaging/warp.hpp"

namespace rectify {
namespace {

// RAW_DIR and SAMPLE_DIR are used as strings at compile time, so the build must define both; the
// helpers only join a directory and a file name with a slash.
std::string raw(const char* name) {
    return std::string(RAW_DIR) + "/" + name;
}
std::string sample(const char* name) {
    return std::string(SAMPLE_DIR) + "/" + name;
}

// The raw stereo.yml calibration is shared by the first rig and by the last test, so both work on
// the same cameras as the raw image pair.
StereoCalibration raw_calibration() {
    return load_calibration_files({raw("stereo.yml")});
}

// The raw pair's pixel size, used as both source and output size wherever a raw rig runs at scale
// 1.
const cv::Size kRawSize(640, 480);

// With no distortion and nearest sampling, the nominal view is the
// six-argument tool: the same float maps, the same bytes after the resize.
TEST(Views, NominalIsTheSixArgumentToolsWarpAndResize) {
    // The sample pair's calibration comes from three text files, translation first and then each
    // camera's matrix, rather than from a YAML file.
    const StereoCalibration c =
        load_calibration_text(sample("T.txt"), sample("K_left.txt"), sample("K_right.txt"));
    const cv::Mat images[2] = {cv::imread(sample("left.png")), cv::imread(sample("right.png"))};
    const cv::Size size = images[0].size();
    // Scale 1 checks the maps alone; 0.55 also checks that the resize step matches.
    // output_size_for returns an optional, which is dereferenced here without a check.
    for (const double scale : {1.0, 0.55}) {
        const cv::Size output = *output_size_for(size, scale);
        const ViewFit fit = fit_view(c, View::nominal, size, output);
        for (const Side side : {Side::left, Side::right}) {
            const int k = side == Side::left ? 0 : 1;
            // The homography is read through ptr<float>, so the test relies on H1 and H2 being
            // stored as continuous single-precision 3x3 matrices.
            const cv::Mat& H = k == 0 ? fit.geometry.H1 : fit.geometry.H2;
            const SourceMaps maps = build_source_maps(c, fit, side);
            // The maps have the source size, not the output size; the resize to the output comes
            // only later, in the sampling plan.
            ASSERT_EQ(maps.map_x.size(), size);
            const float* h = H.ptr<float>();
            // Every 7th row and 3rd column keeps the check cheap. The comparison is exact float
            // equality, so the maps must come from the very arithmetic of project_homogeneous.
            for (int y = 0; y < size.height; y += 7) {
                for (int x = 0; x < size.width; x += 3) {
                    const auto q = project_homogeneous(h, float(x), float(y), 1.0f);
                    ASSERT_EQ(maps.map_x.at<float>(y, x), q[0]) << x << "," << y;
                    ASSERT_EQ(maps.map_y.at<float>(y, x), q[1]) << x << "," << y;
                }
            }
            // Each side has its own fill value, and the expected image and the resampled one must
            // use the same value for their bytes to match.
            const int fill = k == 0 ? LEFT_FILL : RIGHT_FILL;
            // Reference path: warp the whole source image with H first, then resize that result to
            // the output size.
            const cv::Mat expected =
                resize_to_output(warp_to_new_image(images[k], H, fill), output);
            // The plan joins the source-sized maps with the output size; nearest sampling is
            // required here, because any blending would move bytes away from the reference.
            const SamplingPlan plan =
                plan_sampling(maps.map_x, maps.map_y, size, output, Interpolation::nearest);
            const cv::Mat got = resample(images[k], plan, fill);
            ASSERT_EQ(got.size(), output);
            // An infinity norm of zero means every byte of every channel is equal.
            EXPECT_EQ(cv::norm(got, expected, cv::NORM_INF), 0.0) << "scale " << scale;
        }
    }
}

// One test rig: a name for SCOPED_TRACE, its calibration, the stored image size and the output
// size the views are fitted to.
struct Rig {
    std::string name;
    StereoCalibration calibration;
    cv::Size image, output;
};

std::vector<Rig> rigs() {
    // Fisheye rig with unequal intrinsics, a small rotation and a baseline mostly along x; its 800
    // x 600 source is shrunk to 600 x 450.
    StereoCalibration turned;
    turned.K1 = (cv::Mat_<double>(3, 3) << 700, 0, 390, 0, 690, 310, 0, 0, 1);
    turned.K2 = (cv::Mat_<double>(3, 3) << 720, 0, 410, 0, 720, 280, 0, 0, 1);
    turned.D1 = turned.D2 = {DistortionModel::fisheye, {0.05, -0.01, 0.002, -0.0003}};
    cv::Rodrigues(cv::Vec3d(0.02, -0.15, 0.03), turned.R);
    turned.T = (cv::Mat_<double>(3, 1) << -0.5, 0.03, 0.05);
    // No distortion is set and R is the identity, but the largest translation component is along
    // y, so the baseline is close to vertical.
    StereoCalibration vertical;
    vertical.K1 = vertical.K2 = (cv::Mat_<double>(3, 3) << 500, 0, 320, 0, 500, 240, 0, 0, 1);
    vertical.R = cv::Mat::eye(3, 3, CV_64F);
    vertical.T = (cv::Mat_<double>(3, 1) << 0.02, -0.3, 0.01);
    // Strong, uneven distortion: the valid view's window, found on sampled
    // outlines, still leaves a border pixel without a source, and only the
    // last zoom of the fitting mends it.
    StereoCalibration uneven;
    uneven.K1 = (cv::Mat_<double>(3, 3) << 406.3810040002343, 0, 170.97373442066083, 0,
                 413.61869288375055, 111.1654120674759, 0, 0, 1);
    uneven.K2 = (cv::Mat_<double>(3, 3) << 366.2752696419672, 0, 169.83751374059713, 0,
                 422.5746968568461, 136.10612464435454, 0, 0, 1);
    uneven.D1 = {DistortionModel::standard,
                 {-0.3347851955109755, -0.11934058922869781, -0.01685097852513352,
                  -0.011667450329897142, 0.17400760276596844}};
    uneven.D2 = {DistortionModel::standard,
                 {-0.424683045969769, 0.15173641284574635, 0.011014085704534559,
                  -0.009680671404038832, -0.05553657934920589}};
    cv::Rodrigues(cv::Vec3d(-0.07180629644964316, 0.016947158824348427, -0.052196324729084115),
                  uneven.R);
    uneven.T = (cv::Mat_<double>(3, 1) << -3.3, -0.25520689768266375, 0.017165997028616764);
    // Five rigs. Where the output is smaller than the image (0.5 and 0.75), the fitting must also
    // handle a scale change.
    return {{"raw stereo.yml", raw_calibration(), kRawSize, kRawSize},
            {"raw camchain.yaml, scale 0.5", load_calibration_files({raw("camchain.yaml")}),
             kRawSize, cv::Size(320, 240)},
            {"turned fisheye rig, scale 0.75", turned, cv::Size(800, 600), cv::Size(600, 450)},
            {"vertical baseline", vertical, kRawSize, kRawSize},
            {"uneven distortion, scale 0.5", uneven, cv::Size(320, 240), cv::Size(160, 120)}};
}

// The stored pixel -> output pixel chain, through the inverse distortion.
cv::Point2d to_output(const StereoCalibration& c, const ViewFit& fit, Side side, cv::Point2d p) {
    // The stored pixel is normalised with K's inverse and its distortion removed, then put back
    // through the same K. So to_output1 and to_output2 act on ideal, undistorted pixels of each
    // camera's own matrix.
    const bool left = side == Side::left;
    const cv::Matx33d K(left ? c.K1 : c.K2);
    const Distortion& d = left ? c.D1 : c.D2;
    const cv::Vec3d n = K.inv() * cv::Vec3d(p.x, p.y, 1.0);
    const auto ideal = undistort_point(d, {n[0] / n[2], n[1] / n[2]}, 100.0);
    // EXPECT rather than ASSERT: a failed undistortion is reported, but the function still goes on
    // to read the optional.
    EXPECT_TRUE(ideal.has_value());
    const cv::Vec3d q =
        (left ? fit.to_output1() : fit.to_output2()) * K * cv::Vec3d(ideal->x, ideal->y, 1.0);
    return {q[0] / q[2], q[1] / q[2]};
}

// Points in front of both cameras land on one row in both outputs.
void expect_rows_shared(const StereoCalibration& c, const ViewFit& fit) {
    // The rectified cameras (R1, R2, P1, P2, Q) are derived from the fitted output transforms; the
    // same source size is passed for both sides.
    const RectifiedCameras cameras = cameras_of_outputs(
        c.K1, c.K2, transformation_matrix(c), cv::Mat(fit.to_output1()), cv::Mat(fit.to_output2()),
        fit.source_size, fit.source_size, fit.output_size);
    const cv::Mat &P1 = cameras.P1, &P2 = cameras.P2;
    cv::RNG rng(3);
    // Scaling the scene by the baseline length puts each point 4 to 12 baselines in front of the
    // rig, whatever units T is in.
    const double baseline = cv::norm(c.T);
    for (int i = 0; i < 50; ++i) {
        // The fixed RNG seed gives the same 50 points on every run, so any failure can be
        // reproduced.
        const cv::Vec3d X(rng.uniform(-1.0, 1.0), rng.uniform(-1.0, 1.0), rng.uniform(4.0, 12.0));
        const cv::Vec3d Xr = cv::Matx33d(cameras.R1) * (X * baseline);  // the rectified frame
        const cv::Vec4d Xh(Xr[0], Xr[1], Xr[2], 1.0);
        const cv::Vec3d l = cv::Matx34d(P1) * Xh;
        const cv::Vec3d r = cv::Matx34d(P2) * Xh;
        // A vertical disparity up to 2e-3 px is accepted as the same row.
        ASSERT_NEAR(l[1] / l[2], r[1] / r[2], 2e-3) << view_name(fit.view);
        // OpenCV's triangulation with P1, P2 and reprojection with Q both give
        // the point back, in the rectified left frame.
        const cv::Point2d at_left(l[0] / l[2], l[1] / l[2]), at_right(r[0] / r[2], r[1] / r[2]);
        cv::Mat X4;
        // Point2d inputs give 2 x 1 double matrices, so X4 comes back as a 4 x 1 double
        // homogeneous point; it is divided by its fourth entry below.
        cv::triangulatePoints(P1, P2, cv::Mat(at_left), cv::Mat(at_right), X4);
        const cv::Vec3d triangulated(X4.at<double>(0) / X4.at<double>(3),
                                     X4.at<double>(1) / X4.at<double>(3),
                                     X4.at<double>(2) / X4.at<double>(3));
        // Q takes (x, y, disparity, 1), with disparity equal to left x minus right x, to a
        // homogeneous point in the rectified left frame.
        const cv::Vec4d q = cv::Matx44d(cameras.Q) *
                            cv::Vec4d(at_left.x, at_left.y, at_left.x - at_right.x, 1.0);
        const cv::Vec3d reprojected(q[0] / q[3], q[1] / q[3], q[2] / q[3]);
        // Both tolerances scale with the point's distance; Q's path is allowed 100 times more
        // error than triangulation.
        ASSERT_LT(cv::norm(triangulated - Xr), 1e-6 * cv::norm(Xr)) << view_name(fit.view);
        ASSERT_LT(cv::norm(reprojected - Xr), 1e-4 * cv::norm(Xr)) << view_name(fit.view);
    }
}

// The rectified intrinsics of the output: fx = fy and no skew.
void expect_square_pixels(const cv::Matx33d& left_block) {
    cv::Mat Rq, Qq;
    // RQ decomposition splits the block into an upper-triangular intrinsic part Rq and a rotation
    // Qq. The diagonal signs of Rq may come out negative, hence the absolute values below.
    cv::RQDecomp3x3(cv::Mat(left_block), Rq, Qq);
    const double fx = Rq.at<double>(0, 0), fy = Rq.at<double>(1, 1), skew = Rq.at<double>(0, 1);
    EXPECT_NEAR(std::abs(fx) / std::abs(fy), 1.0, 1e-6);
    // Skew is measured relative to fx, so the check does not depend on the output scale.
    EXPECT_NEAR(skew / fx, 0.0, 1e-6);
}

TEST(Views, FullHoldsBothWholeOutlinesWithSquarePixelsAndSharedRows) {
    for (const Rig& rig : rigs()) {
        SCOPED_TRACE(rig.name);
        const StereoCalibration& c = rig.calibration;
        // The full view is fitted so that both whole source outlines fit inside the requested
        // output.
        const ViewFit fit = fit_view(c, View::full, rig.image, rig.output);
        EXPECT_EQ(fit.map_size, rig.output);
        // w and h are the last pixel coordinates, so the outline runs along pixel centres from 0
        // to w and from 0 to h.
        const double w = rig.image.width - 1, h = rig.image.height - 1;
        cv::Rect2d extent[2];
        for (const Side side : {Side::left, Side::right}) {
            std::vector<cv::Point2d> outline;
            // Steps of 1/512 give 513 samples per edge on each of the four edges; the corners are
            // visited more than once, which does not affect the bounds.
            for (double t = 0; t <= 1.0; t += 1.0 / 512) {
                for (const cv::Point2d p : {cv::Point2d(t * w, 0), cv::Point2d(t * w, h),
                                            cv::Point2d(0, t * h), cv::Point2d(w, t * h)}) {
                    outline.push_back(to_output(c, fit, side, p));
                }
            }
            // Start values of plus and minus 1e9 make the first outline point set all four bounds.
            double x0 = 1e9, y0 = 1e9, x1 = -1e9, y1 = -1e9;
            for (const cv::Point2d& p : outline) {
                x0 = std::min(x0, p.x), x1 = std::max(x1, p.x);
                y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
            }
            extent[side == Side::left ? 0 : 1] = cv::Rect2d(x0, y0, x1 - x0, y1 - y0);
        }
        // The union of both boxes must lie within [0, right] x [0, bottom], allowing 1e-3 px.
        const cv::Rect2d both = extent[0] | extent[1];
        const double right = rig.output.width - 1, bottom = rig.output.height - 1;
        EXPECT_GE(both.x, -1e-3);
        EXPECT_GE(both.y, -1e-3);
        EXPECT_LE(both.x + both.width, right + 1e-3);
        EXPECT_LE(both.y + both.height, bottom + 1e-3);
        // Tight in one direction: the outlines span the output there.
        const bool spans_x = std::max(extent[0].width, extent[1].width) > right - 0.05;
        const bool spans_y = both.height > bottom - 0.05;
        EXPECT_TRUE(spans_x || spans_y) << both;
        // The right block carries c.R so that both blocks are expressed against the left camera's
        // frame; only then do they share the rectified rotation that RQ splits off.
        expect_square_pixels(fit.to_output1() * cv::Matx33d(c.K1));
        expect_square_pixels(fit.to_output2() * cv::Matx33d(c.K2) * cv::Matx33d(c.R));
        expect_rows_shared(c, fit);
        // Shared rows are also checked for the nominal view, not only for the full one.
        expect_rows_shared(c, fit_view(c, View::nominal, rig.image, rig.output));
    }
}

// The vector path of the maps (where the processor has it) against the
// portable one, the arithmetic of stored_from_map: the same pixels without a
// source, and every stored pixel within 1e-3 px (a little more where the
// float maps' own step is coarser), on every rig and view, on the raw rig at
// 4000 x 3000, with the rational and thin-prism terms, and with a skewed
// camera. AVX-512 gives AVX2's very bits.
TEST(Views, VectorMapsAreThePortableMapsWithin1e3Px) {
    // Three more rigs are derived from the raw one, each changing just one thing.
    std::vector<Rig> cases = rigs();
    Rig large = cases[0];
    large.name = "raw stereo.yml at 4000 x 3000";
    large.image = large.output = cv::Size(4000, 3000);
    // The clone is needed because copies of a cv::Mat share their data; without it, the scaling
    // below would also change cases[0]'s matrices.
    large.calibration.K1 = large.calibration.K1.clone();
    large.calibration.K2 = large.calibration.K2.clone();
    // Scaling rows 0 and 1 multiplies fx, fy, cx, cy and any skew by 6.25, which takes the
    // calibration from 640 x 480 to 4000 x 3000 (640 x 6.25 = 4000).
    large.calibration.K1.rowRange(0, 2) *= 6.25;
    large.calibration.K2.rowRange(0, 2) *= 6.25;
    Rig prism = cases[0];
    prism.name = "raw stereo.yml, rational and thin prism";
    // Twelve coefficients, in OpenCV's order: radial, tangential, rational and four thin-prism
    // terms. Only the left camera gets them.
    prism.calibration.D1.coefficients = {-0.26, -0.047, 0.0018, -3e-4, 0.25, 0.01, -0.02, 0.03,
                                         1e-3,  -2e-4,  5e-4,   -1e-3};
    Rig skewed = cases[0];
    skewed.name = "raw stereo.yml, left camera with skew";
    skewed.calibration.K1 = skewed.calibration.K1.clone();
    // Entry (0, 1) of K is the skew term, so only the left camera becomes skewed.
    skewed.calibration.K1.at<double>(0, 1) = 2.5;
    cases.push_back(large);
    cases.push_back(prism);
    cases.push_back(skewed);
    for (const Rig& rig : cases) {
        const StereoCalibration& c = rig.calibration;
        std::vector<std::pair<std::string, ViewFit>> fits;
        for (const View view : {View::nominal, View::full, View::valid}) {
            fits.emplace_back(view_name(view), fit_view(c, view, rig.image, rig.output));
        }
        // The spherical fit has its own entry point and takes no output size, only the image and a
        // value of 1.0.
        fits.emplace_back("spherical", fit_spherical(c, rig.image, 1.0));
        for (const auto& [name, fit] : fits) {
            SCOPED_TRACE(rig.name + ", " + name);
            for (const Side side : {Side::left, Side::right}) {
                // The three row generators share the calibration and fit: the default vector path,
                // the portable path, and a third built with an extra false argument. That third
                // one must equal the default bit for bit.
                const SourceRows vector(c, fit, side, true), portable(c, fit, side, false);
                const SourceRows avx2(c, fit, side, true, false);
                const std::size_t width = static_cast<std::size_t>(fit.map_size.width);
                std::vector<float> a(width), b(width), p(width), q(width), n(width), m(width);
                // About 200 rows per map are sampled; for example, 3000 rows give a step of 15.
                const int step = std::max(1, fit.map_size.height / 200);
                for (int y = 0; y < fit.map_size.height; y += step) {
                    vector(y, a.data(), b.data());
                    portable(y, p.data(), q.data());
                    avx2(y, n.data(), m.data());
                    ASSERT_TRUE(a == n && b == m) << "the widest vectors' row " << y;
                    for (std::size_t x = 0; x < width; ++x) {
                        // Whether a pixel has a source must agree exactly; a NO_SOURCE marker in
                        // only one path fails even if the coordinates are close.
                        ASSERT_EQ(a[x] == NO_SOURCE, p[x] == NO_SOURCE) << x << "," << y;
                        // The tolerance is 1e-3 px up to a coordinate of 4000 (2.5e-7 x 4000 =
                        // 1e-3). Beyond that it grows with the coordinate's size, to match the
                        // float step.
                        const double allowed =
                            std::max(1e-3, 2.5e-7 * std::max(std::abs(p[x]), std::abs(q[x])));
                        ASSERT_LE(std::abs(a[x] - p[x]), allowed) << x << "," << y;
                        ASSERT_LE(std::abs(b[x] - q[x]), allowed) << x << "," << y;
                    }
                }
            }
        }
    }
}

// OpenCV's own point rectification with our cameras, as a user's code calls
// it: a raw pixel through undistortPoints(.., K, D, R1, P1) (run to
// convergence) lands where our maps take that pixel, in every view.
TEST(Views, OpenCVsUndistortPointsWithR1P1LandsWhereTheMapsTakeEachPixel) {
    for (const Rig& rig : rigs()) {
        for (const View view : {View::nominal, View::full, View::valid}) {
            SCOPED_TRACE(rig.name + ", " + view_name(view));
            if (view == View::nominal && rig.name == "vertical baseline") {
                continue;  // the nominal frame shows almost nothing of a vertical rig
            }
            const StereoCalibration& c = rig.calibration;
            // Each view gets its own rectified cameras, because R1, P1, R2 and P2 come from that
            // view's output transforms.
            const ViewFit fit = fit_view(c, view, rig.image, rig.output);
            const RectifiedCameras cameras = cameras_of_outputs(
                c.K1, c.K2, transformation_matrix(c), cv::Mat(fit.to_output1()),
                cv::Mat(fit.to_output2()), fit.source_size, fit.source_size, fit.output_size);
            for (const Side side : {Side::left, Side::right}) {
                const bool left = side == Side::left;
                const Distortion& d = left ? c.D1 : c.D2;
                const SourceMaps maps = build_source_maps(c, fit, side);
                std::vector<cv::Point2d> raw, expected;
                // A grid of about 20 x 20 map pixels per side.
                const int step_y = std::max(1, fit.map_size.height / 20);
                const int step_x = std::max(1, fit.map_size.width / 20);
                for (int y = 0; y < fit.map_size.height; y += step_y) {
                    for (int x = 0; x < fit.map_size.width; x += step_x) {
                        const cv::Point2d p(maps.map_x.at<float>(y, x), maps.map_y.at<float>(y, x));
                        // Rect2d::inside is half-open, so a source exactly on the last column or
                        // row is left out, as is any position outside the image.
                        if (p.inside(cv::Rect2d(0, 0, rig.image.width - 1, rig.image.height - 1))) {
                            raw.push_back(p);
                            // Map pixels and output pixels can differ in size, so each sampled map
                            // pixel is taken to output coordinates before comparing.
                            const cv::Vec3d o = fit.map_to_output * cv::Vec3d(x, y, 1);
                            expected.emplace_back(o[0] / o[2], o[1] / o[2]);
                        }
                    }
                }
                // At most 21 x 21 = 441 points can be sampled; more than 100 of them must have a
                // source inside the image.
                EXPECT_GT(raw.size(), 100u);
                const cv::Mat& K = left ? c.K1 : c.K2;
                const cv::Mat& R = left ? cameras.R1 : cameras.R2;
                const cv::Mat& P = left ? cameras.P1 : cameras.P2;
                // Up to 200 iterations with a 1e-14 stopping step, so that OpenCV's iterative
                // undistortion adds no error of its own to the comparison.
                const cv::TermCriteria converged(cv::TermCriteria::COUNT + cv::TermCriteria::EPS,
                                                 200, 1e-14);
                std::vector<cv::Point2d> got;
                // Fisheye distortion needs OpenCV's separate fisheye function; all other models go
                // through cv::undistortPoints.
                if (d.model == DistortionModel::fisheye) {
                    cv::fisheye::undistortPoints(raw, got, K, d.coefficients, R, P, converged);
                } else {
                    cv::undistortPoints(raw, got, K, d.coefficients, R, P, converged);
                }
                double worst = 0;
                for (std::size_t i = 0; i < raw.size(); ++i) {
                    worst = std::max(worst, cv::norm(got[i] - expected[i]));
                }
                // The worst sampled point may be off by less than 0.02 output pixels.
                EXPECT_LT(worst, 0.02) << (left ? "left" : "right");
            }
        }
    }
}

// Points at infinity have no disparity in full and valid, as with OpenCV's
// default: both outputs share cx (and Q's last entry is 0); without zero
// disparity each image is placed on its own, as the six-argument tool does.
TEST(Views, FullAndValidShareCxUnlessToldNot) {
    for (const Rig& rig : rigs()) {
        for (const View view : {View::full, View::valid}) {
            SCOPED_TRACE(rig.name + ", " + view_name(view));
            const StereoCalibration& c = rig.calibration;
            double gap[2];
            for (const bool zero : {true, false}) {
                // The fifth argument chooses whether points at infinity get zero disparity; both
                // settings are fitted for the same rig and view.
                const ViewFit fit = fit_view(c, view, rig.image, rig.output, zero);
                const RectifiedCameras cameras = cameras_of_outputs(
                    c.K1, c.K2, transformation_matrix(c), cv::Mat(fit.to_output1()),
                    cv::Mat(fit.to_output2()), fit.source_size, fit.source_size, fit.output_size);
                // The gap between the two outputs' principal-point x values, taken from the
                // rectified K1 and K2.
                gap[zero ? 0 : 1] =
                    std::abs(cameras.K1.at<double>(0, 2) - cameras.K2.at<double>(0, 2));
            }
            EXPECT_LT(gap[0], 1e-3);
            // A large gap without zero disparity is required only for the raw stereo.yml rig.
            if (rig.name == "raw stereo.yml") {
                EXPECT_GT(gap[1], 1.0);  // what the left-edge alignment leaves
            }
        }
    }
}

// Zooms a fitted view out about the output centre.
ViewFit zoomed_out(ViewFit fit, double factor) {
    // The centre of the pixel grid: for a width of 640, cx is 319.5.
    const double cx = 0.5 * (fit.output_size.width - 1), cy = 0.5 * (fit.output_size.height - 1);
    // Scaling about (cx, cy) keeps the centre fixed. With a factor of 0.995, x = 0 moves to 319.5
    // x 0.005 = 1.5975, so the edge pixels now sample more of the scene.
    const cv::Matx33d z(factor, 0, cx * (1 - factor), 0, factor, cy * (1 - factor), 0, 0, 1);
    // Only to_map1 and to_map2 change, and the zoom is multiplied on the left, so it acts on map
    // pixel coordinates.
    fit.to_map1 = z * fit.to_map1;
    fit.to_map2 = z * fit.to_map2;
    return fit;
}

TEST(Views, ValidLeavesNoFillInEitherOutputAndIsAsLargeAsThatAllows) {
    for (const Rig& rig : rigs()) {
        SCOPED_TRACE(rig.name);
        const StereoCalibration& c = rig.calibration;
        const ViewFit fit = fit_view(c, View::valid, rig.image, rig.output);
        for (const Side side : {Side::left, Side::right}) {
            for (const Interpolation interpolation :
                 {Interpolation::nearest, Interpolation::linear, Interpolation::lanczos}) {
                // Nearest, linear and Lanczos sampling all need neighbours inside the source; each
                // must give every output pixel a source in the valid view.
                const SamplingPlan plan = plan_side(c, fit, side, interpolation);
                // output_mask marks the output pixels that have a source, so a full count means no
                // fill is shown.
                EXPECT_EQ(cv::countNonZero(output_mask(plan)), rig.output.area())
                    << interpolation_name(interpolation);
            }
        }
        // Every source position keeps off the region's edge by more than the
        // maps' float rounding can cross.
        const cv::Rect2d region = valid_source_region(rig.image);
        for (const Side side : {Side::left, Side::right}) {
            const SourceMaps maps = build_source_maps(c, fit, side);
            double x0, x1, y0, y1;
            cv::minMaxLoc(maps.map_x, &x0, &x1);
            cv::minMaxLoc(maps.map_y, &y0, &y1);
            // The 5e-4 margin keeps every source position strictly inside the valid region.
            EXPECT_GT(x0, region.x + 5e-4);
            EXPECT_LT(x1, region.x + region.width - 5e-4);
            EXPECT_GT(y0, region.y + 5e-4);
            EXPECT_LT(y1, region.y + region.height - 5e-4);
        }
        // Half a percent more of the scene and one of the outputs shows fill.
        const ViewFit wider = zoomed_out(fit, 0.995);
        // The zoomed-out fit is sampled with nearest interpolation on both sides, and the counts
        // of pixels with a source are added.
        const int with_source =
            cv::countNonZero(output_mask(plan_side(c, wider, Side::left, Interpolation::nearest))) +
            cv::countNonZero(output_mask(plan_side(c, wider, Side::right, Interpolation::nearest)));
        // A total below twice the area means at least one pixel, on one side, lost its source.
        EXPECT_LT(with_source, 2 * rig.output.area());
        expect_rows_shared(c, fit);
        // Only the left block is checked for square pixels here.
        expect_square_pixels(fit.to_output1() * cv::Matx33d(c.K1));
    }
}

TEST(Views, FullViewOnTheRawPairAddsAlmostNothingToTheCalibrationsError) {
    const StereoCalibration c = raw_calibration();
    const ViewFit fit = fit_view(c, View::full, kRawSize, kRawSize);
    const cv::Mat left = cv::imread(raw("left01.jpg"), cv::IMREAD_GRAYSCALE);
    const cv::Mat right = cv::imread(raw("right01.jpg"), cv::IMREAD_GRAYSCALE);
    const auto raw_left = testing::chessboard_corners(left);
    const auto raw_right = testing::chessboard_corners(right);
    // Corner detection must find all 54 corners in each raw image; otherwise the comparisons below
    // would have nothing to match.
    ASSERT_EQ(raw_left.size(), 54u);
    ASSERT_EQ(raw_right.size(), 54u);

    // The raw corners mapped analytically, as a user's OpenCV code maps them
    // with our cameras: undistortPoints with R1, P1 (R2, P2).
    const RectifiedCameras cameras = cameras_of_outputs(
        c.K1, c.K2, transformation_matrix(c), cv::Mat(fit.to_output1()), cv::Mat(fit.to_output2()),
        fit.source_size, fit.source_size, fit.output_size);
    // OpenCV's standard undistortPoints is used, so this lambda assumes the raw calibration uses
    // the standard distortion model.
    const auto analytic = [&](const std::vector<cv::Point2f>& corners, const cv::Mat& K,
                              const Distortion& d, const cv::Mat& R, const cv::Mat& P) {
        std::vector<cv::Point2f> mapped;
        cv::undistortPoints(
            corners, mapped, K, d.coefficients, R, P,
            cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 100, 1e-12));
        return mapped;
    };
    const auto mapped_left = analytic(raw_left, c.K1, c.D1, cameras.R1, cameras.P1);
    const auto mapped_right = analytic(raw_right, c.K2, c.D2, cameras.R2, cameras.P2);
    // The vertical disparity of the analytically mapped corners is the baseline error left by the
    // calibration itself.
    const testing::Disparity expected = testing::vertical_disparity(mapped_left, mapped_right);

    // Different fill values are used for the left and right images.
    const cv::Mat left_out =
        resample(left, plan_side(c, fit, Side::left, Interpolation::linear), 100);
    const cv::Mat right_out =
        resample(right, plan_side(c, fit, Side::right, Interpolation::linear), 255);
    const auto found_left = testing::chessboard_corners(left_out);
    const auto found_right = testing::chessboard_corners(right_out);
    ASSERT_EQ(found_left.size(), 54u);
    ASSERT_EQ(found_right.size(), 54u);
    const testing::Disparity measured = testing::vertical_disparity(found_left, found_right);
    std::printf(
        "raw pair, full view, linear, scale 1: mean vertical disparity %.4f px in the "
        "outputs, %.4f px for the raw corners mapped analytically (max %.3f, %.3f)\n",
        measured.mean, expected.mean, measured.max, expected.max);
    // The resampled outputs may add at most 0.03 px to the mean vertical disparity.
    EXPECT_LE(measured.mean, expected.mean + 0.03);
    // The corners found in the outputs are where OpenCV maps the raw ones
    // (Lanczos sampling: bilinear's smoothing alone moves a corner's sub-pixel
    // estimate by about 0.05 px).
    for (const Side side : {Side::left, Side::right}) {
        const bool is_left = side == Side::left;
        const cv::Mat sharp = resample(is_left ? left : right,
                                       plan_side(c, fit, side, Interpolation::lanczos), 0);
        const auto found = testing::chessboard_corners(sharp);
        const auto& mapped = is_left ? mapped_left : mapped_right;
        // The found and mapped corners are paired by index, so the detector must return them in
        // the same order as in the raw image.
        ASSERT_EQ(found.size(), mapped.size());
        std::vector<double> distances;
        for (std::size_t i = 0; i < found.size(); ++i) {
            distances.push_back(cv::norm(found[i] - mapped[i]));
        }
        // Element 27 of 54 after nth_element is the 28th smallest distance; keeping it under 0.05
        // px means more than half of the corners lie that close.
        std::nth_element(distances.begin(), distances.begin() + 27, distances.end());
        EXPECT_LT(distances[27], 0.05) << (is_left ? "left" : "right");
    }
}

}  // namespace
}  // namespace rectify
