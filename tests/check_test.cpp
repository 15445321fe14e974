// The vertical-disparity check against photographs rendered through the
// sample rig itself (so its calibration is exact everywhere): what it
// measures, the drift it fits and the calibration it refines; and the
// recorded sample pair.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <numbers>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "calibration/calibration_files.hpp"
#include "checking/drift.hpp"
#include "checking/vertical_disparity.hpp"
#include "chessboard.hpp"
#include "planar_scene.hpp"

namespace rectify::testing {
namespace {

constexpr double kDegrees = 180.0 / std::numbers::pi;

cv::Matx33d rotation_x(double a) {
    return {1, 0, 0, 0, std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a)};
}
cv::Matx33d rotation_z(double a) {
    return {std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a), 0, 0, 0, 1};
}

StereoCalibration sample_rig() {
    return load_calibration_files({RAW_DIR "/stereo.yml"});
}

// The rig with the right camera turned by `turn` (R' = turn R, T' = turn T)
// and its focal lengths times `focal`.
StereoCalibration perturbed(const StereoCalibration& rig, const cv::Matx33d& turn, double focal = 1.0) {
    StereoCalibration c = rig;
    c.R = cv::Mat(turn * cv::Matx33d(rig.R));
    c.T = cv::Mat(turn * cv::Vec3d(rig.T));
    c.K2 = rig.K2.clone();
    c.K2.at<double>(0, 0) *= focal;
    c.K2.at<double>(1, 1) *= focal;
    return c;
}

Rectifier rectifier_of(const StereoCalibration& c) {
    return Rectifier(c, RectifyOptions{}, cv::Size(640, 480));
}

cv::Mat grey(const std::string& path) {
    return cv::imread(path, cv::IMREAD_GRAYSCALE);
}

// The rendered run: three posters at 0.8 to 2.5 baselines' tens, turned a little.
struct RenderedRun {
    PlanarScene scene{sample_rig()};
    std::vector<Poster> posters;
    std::vector<std::pair<cv::Mat, cv::Mat>> pairs;
    std::size_t chessboard = 1;  // the poster showing the raw chessboard

    RenderedRun() {
        posters = {poster_at(grey(SAMPLE_DIR "/left.png"), 40.0, 0.15, -0.1, 64.0),
                   poster_at(grey(RAW_DIR "/left01.jpg"), 60.0, -0.1, 0.05, 72.0),
                   poster_at(grey(SAMPLE_DIR "/right.png"), 100.0, 0.05, 0.15, 160.0)};
        for (const Poster& poster : posters) {
            pairs.push_back(scene.render(poster));
        }
    }
};

const RenderedRun& rendered_run() {
    static const RenderedRun run;
    return run;
}

std::vector<PairCheck> check_run(const Rectifier& rectifier) {
    std::vector<PairCheck> checks;
    for (const auto& [left, right] : rendered_run().pairs) {
        checks.push_back(check_pair(rectifier, left, right));
    }
    return checks;
}

std::vector<DyMatch> pooled(const std::vector<PairCheck>& checks) {
    std::vector<DyMatch> all;
    for (const PairCheck& c : checks) {
        all.insert(all.end(), c.matches.begin(), c.matches.end());
    }
    return all;
}

// The mean |dy| of the chessboard's corners in the outputs of a pair.
double corners_dy(const Rectifier& rectifier, const std::pair<cv::Mat, cv::Mat>& pair) {
    const auto [left, right] = rectifier.rectify(pair.first, pair.second);
    const auto l = chessboard_corners(left), r = chessboard_corners(right);
    if (l.empty() || r.empty()) {
        ADD_FAILURE() << "no chessboard in the outputs";
        return std::numeric_limits<double>::quiet_NaN();
    }
    return vertical_disparity(l, r).mean;
}

// The angle (degrees) of the rotation between two calibrations' R.
double angle_between(const StereoCalibration& a, const StereoCalibration& b) {
    const cv::Matx33d d = cv::Matx33d(a.R) * cv::Matx33d(b.R).t();
    return std::acos(std::clamp((cv::trace(d) - 1.0) / 2.0, -1.0, 1.0)) * kDegrees;
}

struct PitchRow {
    const char* name;
    double rows;  // the right camera pitched by rows / f
};

// A pitch of the right camera moves its rows by f tan(pitch); the median dy
// of the run follows it to within 0.03 pixel, sign included, from a tenth of
// a pixel (no pixel locking) to five pixels (no assumption that dy is small).
TEST(VerticalDisparity, FollowsPitchOfRenderedRig) {
    const RenderedRun& run = rendered_run();
    const StereoCalibration rig = sample_rig();
    const double f = rectifier_of(rig).cameras().K1.at<double>(1, 1);
    for (const PitchRow row : {PitchRow{"exact", 0.0}, PitchRow{"+0.1 px", 0.1},
                               PitchRow{"-0.1 px", -0.1}, PitchRow{"+5 px", 5.0}}) {
        SCOPED_TRACE(row.name);
        const Rectifier rectifier = rectifier_of(perturbed(rig, rotation_x(row.rows / f)));
        const std::vector<PairCheck> checks = check_run(rectifier);
        // The truth of each kept match: where the scene point its left
        // feature shows lands in both outputs.
        std::vector<DyMatch> truth;
        for (std::size_t i = 0; i < checks.size(); ++i) {
            EXPECT_TRUE(checks[i].enough) << "pair " << i;
            for (const DyMatch& m : checks[i].matches) {
                truth.push_back({m.left, m.right, run.scene.true_dy(rectifier, run.posters[i], m.left)});
            }
        }
        std::erase_if(truth, [](const DyMatch& m) { return !std::isfinite(m.dy); });
        const double true_dy = dy_statistics(truth).median_dy;
        const DyStatistics s = dy_statistics(pooled(checks));
        std::cout << "pitch " << row.name << ": measured median dy " << s.median_dy << " px, true "
                  << true_dy << " px, median |dy| " << s.median_abs_dy << " px, " << s.matches
                  << " matches\n";
        EXPECT_NEAR(s.median_dy, true_dy, 0.03);
        if (row.rows == 0.0) {
            EXPECT_LT(s.median_abs_dy, 0.05);
        } else {
            EXPECT_GT(s.median_dy * true_dy, 0.0);
        }
    }
}

// On the rendered photographs with the exact calibration, the matches' median
// |dy| agrees with the chessboard corners' mean |dy| in the same outputs.
TEST(VerticalDisparity, AgreesWithChessboardCorners) {
    const RenderedRun& run = rendered_run();
    const Rectifier rectifier = rectifier_of(sample_rig());
    const DyStatistics s = dy_statistics(pooled(check_run(rectifier)));
    const double corners = corners_dy(rectifier, run.pairs[run.chessboard]);
    std::cout << "exact calibration: corners' mean |dy| " << corners << " px, run median |dy| "
              << s.median_abs_dy << " px\n";
    EXPECT_NEAR(s.median_abs_dy, corners, 0.05);
}

// Pairs that show nothing to match, or nothing in common, have too few
// matches rather than a small dy.
TEST(VerticalDisparity, TooFewMatchesWithoutCommonTexture) {
    const Rectifier rectifier = rectifier_of(sample_rig());
    const cv::Mat flat(480, 640, CV_8UC3, cv::Scalar::all(128));
    // Textures of their own (every sample photograph shows a chessboard,
    // whose corners all match one another).
    const auto texture = [](int seed) {
        cv::Mat noise(480, 640, CV_8UC3);
        cv::RNG(seed).fill(noise, cv::RNG::UNIFORM, 0, 256);
        cv::GaussianBlur(noise, noise, cv::Size(), 1.5);
        cv::normalize(noise, noise, 0, 255, cv::NORM_MINMAX);
        return noise;
    };
    const cv::Mat photo = cv::imread(SAMPLE_DIR "/left.png");
    const struct {
        const char* name;
        cv::Mat left, right;
    } rows[] = {{"flat grey", flat, flat},
                {"unrelated textures", texture(1), texture(2)},
                {"photograph and texture", photo, texture(3)}};
    for (const auto& row : rows) {
        const PairCheck check = check_pair(rectifier, row.left, row.right);
        std::cout << row.name << ": " << check.matches.size() << " matches\n";
        EXPECT_FALSE(check.enough) << row.name;
    }
}

constexpr double kPitch = 0.1, kRoll = 0.15, kFocal = 1.003;  // degrees, ratio

StereoCalibration drifted_rig() {
    return perturbed(sample_rig(), rotation_z(kRoll / kDegrees) * rotation_x(kPitch / kDegrees), kFocal);
}

// A right camera pitched by 0.1 degree, rolled by 0.15 and its focal lengths
// 0.3 % long: the check shows the drift, the refinement undoes it, and the
// refined calibration rectifies the chessboard as well as the true one.
TEST(Refinement, UndoesDriftOfRenderedRig) {
    const RenderedRun& run = rendered_run();
    const Rectifier drifted = rectifier_of(drifted_rig());
    const std::vector<PairCheck> checks = check_run(drifted);
    const DyStatistics s = dy_statistics(pooled(checks));
    const DriftModel drift = fit_drift(drifted, checks);
    std::cout << "drifted: median |dy| " << s.median_abs_dy << " px; drift model pitch "
              << drift.pitch_degrees << " deg, roll " << drift.roll_degrees << " deg, focal ratio "
              << drift.focal_ratio << "\n";
    EXPECT_GT(s.median_abs_dy, 0.5);
    ASSERT_TRUE(drift.fitted);
    // The model's terms name the correction, roughly (it is linear in x and y).
    EXPECT_NEAR(drift.pitch_degrees, -kPitch, 0.03);
    EXPECT_NEAR(drift.roll_degrees, -kRoll, 0.03);
    EXPECT_NEAR(drift.focal_ratio, 1.0 / kFocal, 0.001);

    const Refinement refined = refine_calibration(drifted, checks);
    std::cout << "refined: pitch " << refined.pitch_degrees << " deg (error "
              << refined.pitch_degrees + kPitch << "), roll " << refined.roll_degrees << " deg (error "
              << refined.roll_degrees + kRoll << "), yaw " << refined.yaw_degrees
              << " deg, focal ratio " << refined.focal_ratio << " (error "
              << (refined.focal_ratio * kFocal - 1.0) * 100.0 << " %)\n";
    EXPECT_NEAR(refined.pitch_degrees, -kPitch, 0.02);
    EXPECT_NEAR(refined.roll_degrees, -kRoll, 0.02);
    EXPECT_NEAR(refined.yaw_degrees, 0.0, 0.02);
    EXPECT_NEAR(refined.focal_ratio * kFocal, 1.0, 0.0005);
    EXPECT_LT(angle_between(refined.calibration, sample_rig()), 0.02);

    const double before = corners_dy(rectifier_of(sample_rig()), run.pairs[run.chessboard]);
    const double after = corners_dy(rectifier_of(refined.calibration), run.pairs[run.chessboard]);
    std::cout << "corners' mean |dy|: " << after << " px refined, " << before << " px true\n";
    EXPECT_NEAR(after, before, 0.02);
}

// The recorded pair: refining the drifted file and the file itself end at
// one calibration.
TEST(Refinement, RecordedPairEndsAtOneCalibration) {
    const cv::Mat left = cv::imread(RAW_DIR "/left01.jpg"), right = cv::imread(RAW_DIR "/right01.jpg");
    std::vector<Refinement> refined;
    for (const StereoCalibration& c : {sample_rig(), drifted_rig()}) {
        const Rectifier rectifier = rectifier_of(c);
        const PairCheck check = check_pair(rectifier, left, right);
        ASSERT_TRUE(check.enough);
        // The chessboard's corners look alike: matches that settle on the
        // wrong one, a few pixels off the row, must not be kept.
        if (refined.empty()) {
            EXPECT_LT(check.statistics.p90_abs_dy, 1.0);
        }
        // As the tool refines: again on the matches of the refined outputs.
        refined.push_back(refine_until_settled(rectifier, {check}, [&](const Rectifier& next) {
            const PairCheck again = check_pair(next, left, right);
            return again.enough ? std::vector<PairCheck>{again} : std::vector<PairCheck>{};
        }));
    }
    const double angle = angle_between(refined[0].calibration, refined[1].calibration);
    const double focal = refined[1].calibration.K2.at<double>(1, 1) /
                         refined[0].calibration.K2.at<double>(1, 1);
    std::cout << "recorded pair: refined calibrations " << angle << " deg and "
              << (focal - 1.0) * 100.0 << " % apart\n";
    EXPECT_LT(angle, 0.02);
    EXPECT_NEAR(focal, 1.0, 0.0005);
}

// What the check costs on a VGA pair against decoding and rectifying it.
TEST(VerticalDisparity, CostOfVgaPair) {
    using Clock = std::chrono::steady_clock;
    const Rectifier rectifier = rectifier_of(sample_rig());
    const auto t0 = Clock::now();
    const cv::Mat left = cv::imread(SAMPLE_DIR "/left.png"), right = cv::imread(SAMPLE_DIR "/right.png");
    const auto [left_output, right_output] = rectifier.rectify(left, right);
    const auto t1 = Clock::now();
    const PairCheck check = measure_vertical_disparity(left_output, right_output, rectifier.mask(Side::left),
                                                       rectifier.mask(Side::right));
    const auto t2 = Clock::now();
    const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    std::cout << "VGA pair: decode + rectify " << ms(t1 - t0) << " ms, measure " << ms(t2 - t1)
              << " ms, " << check.matches.size() << " matches\n";
    EXPECT_TRUE(check.enough);
}

}  // namespace
}  // namespace rectify::testing
