// refine_calibration: the right camera's pitch, yaw, roll and focal ratio
// that bring every match's two rays into one plane through the baseline.

#include <cmath>
#include <numbers>
#include <optional>

#include "checking/drift.hpp"
#include "checking/robust.hpp"
#include "core/maps_and_points.hpp"
#include "geometry/lens_rays.hpp"
#include "geometry/spherical.hpp"

namespace rectify {
namespace {

constexpr double kDegrees = 180.0 / std::numbers::pi;
// The yaw's penalty, as a share of the pairs' weight: a yaw that moves rows
// by one pixel costs as much as this share of the matches one pixel off.
constexpr double kYawPenalty = 0.1;

// One match: the left camera's ray (its frame), the right camera's
// distorted normalised point under the calibration's own intrinsics.
struct MatchRays {
    // The left camera's ray, undistorted once through the left lens and kept fixed for every
    // candidate, since only the right camera is corrected.
    cv::Vec3d left_ray;
    // Kept distorted and normalised by the original K2, so each candidate's focal ratio can
    // rescale it before the right lens undistorts it in residuals.
    cv::Point2d right_point;
    // One over the number of rays kept from its pair, so every pair counts equally whatever its
    // match count.
    double weight = 0;
};

// pitch, yaw, roll (radians), focal ratio.
using Parameters = cv::Vec4d;

cv::Matx33d rotation_x(double a) {
    const double c = std::cos(a), s = std::sin(a);
    return {1, 0, 0, 0, c, -s, 0, s, c};
}
cv::Matx33d rotation_y(double a) {
    const double c = std::cos(a), s = std::sin(a);
    return {c, 0, s, 0, 1, 0, -s, 0, c};
}
cv::Matx33d rotation_z(double a) {
    const double c = std::cos(a), s = std::sin(a);
    return {c, -s, 0, s, c, 0, 0, 0, 1};
}

StereoCalibration corrected(const StereoCalibration& calibration, const Parameters& p) {
    // Pitch about x first, then yaw about y, then roll about z; refine_until_settled decomposes
    // the total turn in this same order.
    const cv::Matx33d turn = rotation_z(p[2]) * rotation_y(p[1]) * rotation_x(p[0]);
    StereoCalibration c = calibration;
    // Premultiplying R and T by the same turn rotates the right camera about its own centre: its
    // centre in left coordinates, -(turn R)^T turn T = -R^T T, is unchanged.
    c.R = cv::Mat(turn * cv::Matx33d(calibration.R));
    c.T = cv::Mat(turn * cv::Vec3d(calibration.T.at<double>(0), calibration.T.at<double>(1),
                                   calibration.T.at<double>(2)));
    // Cloned first, since copying the calibration shares the matrix data and the scaling below
    // would otherwise change the caller's K2.
    c.K2 = calibration.K2.clone();
    // Only fx, the skew and fy are scaled; the principal point stays where it was.
    c.K2.at<double>(0, 0) *= p[3];
    c.K2.at<double>(0, 1) *= p[3];
    c.K2.at<double>(1, 1) *= p[3];
    return c;
}

// The matches of the pairs with enough of them, as rays; each pair's weights
// sum to one.
std::vector<MatchRays> rays_of(const Rectifier& rectifier, const std::vector<PairCheck>& pairs) {
    const StereoCalibration& c = rectifier.calibration();
    const Lens left_lens = lens_of(c.D1);
    const cv::Matx33d left_inverse = cv::Matx33d(c.K1).inv(), right_inverse = cv::Matx33d(c.K2).inv();
    std::vector<MatchRays> rays;
    for (const PairCheck& pair : pairs) {
        if (!pair.enough || pair.matches.empty()) {
            continue;
        }
        cv::Mat left(static_cast<int>(pair.matches.size()), 2, CV_64F);
        cv::Mat right(left.size(), CV_64F);
        for (int i = 0; i < left.rows; ++i) {
            const DyMatch& m = pair.matches[i];
            left.at<double>(i, 0) = m.left.x, left.at<double>(i, 1) = m.left.y;
            right.at<double>(i, 0) = m.right.x, right.at<double>(i, 1) = m.right.y;
        }
        // The unrectified points are used as each camera's raw pixels and normalised below by the
        // inverse intrinsics.
        const cv::Mat raw_left = unrectify_points(rectifier, Side::left, left);
        const cv::Mat raw_right = unrectify_points(rectifier, Side::right, right);
        const std::size_t first = rays.size();
        for (int i = 0; i < left.rows; ++i) {
            const cv::Vec3d l = left_inverse * cv::Vec3d(raw_left.at<double>(i, 0), raw_left.at<double>(i, 1), 1);
            const cv::Vec3d r = right_inverse * cv::Vec3d(raw_right.at<double>(i, 0), raw_right.at<double>(i, 1), 1);
            // A match with a non-finite normalised coordinate on either side is dropped and takes
            // no share of its pair's weight.
            if (!std::isfinite(l[0] + l[1] + r[0] + r[1])) {
                continue;
            }
            if (const auto ray = unproject_ray(left_lens, {l[0], l[1]})) {
                rays.push_back({*ray, {r[0], r[1]}, 0.0});
            }
        }
        // Weights are set after the drops, e.g. 40 rays kept from 50 matches give each 0.025, so
        // the pair still sums to one.
        for (std::size_t i = first; i < rays.size(); ++i) {
            rays[i].weight = 1.0 / static_cast<double>(rays.size() - first);
        }
    }
    return rays;
}

class Problem {
  public:
    Problem(const Rectifier& rectifier, std::vector<MatchRays> rays)
        : calibration_(rectifier.calibration()), right_lens_(lens_of(calibration_.D2)),
          rays_(std::move(rays)) {
        const RectifiedCameras& cameras = rectifier.cameras();
        spherical_ = cameras.projection == Projection::spherical;
        // Converts row differences to output pixels: spherical outputs have 1 / step rows per
        // radian of elevation (step 0.001 gives 1000); pinhole outputs use the rectified K1's
        // vertical focal length.
        f_ = spherical_ ? 1.0 / cameras.step : cameras.K1.at<double>(1, 1);
        for (const MatchRays& m : rays_) {
            // Each used pair adds one, so this equals the number of pairs that gave rays.
            total_weight_ += m.weight;
        }
    }

    // Each match's vertical disparity (output rows) re-rectified with the
    // candidate, then the yaw's penalty; NaN where a ray has no image.
    std::vector<double> residuals(const Parameters& p) const {
        // The rectifying rotations are derived again from each candidate calibration, so every
        // residual is the output row difference that candidate would produce.
        const SphericalFit frame = spherical_frame(corrected(calibration_, p));
        std::vector<double> r;
        r.reserve(rays_.size() + 1);
        for (const MatchRays& m : rays_) {
            const std::optional<cv::Vec3d> right =
                unproject_ray(right_lens_, {m.right_point.x / p[3], m.right_point.y / p[3]});
            r.push_back(right ? row_difference(frame.R1 * m.left_ray, frame.R2 * *right)
                              : std::numeric_limits<double>::quiet_NaN());
        }
        // The extra residual f_ times the yaw, weighted by yaw_weight, holds the yaw near zero
        // unless the matches pay for it; with three pairs its weight is 0.3.
        r.push_back(f_ * p[1]);
        return r;
    }
    const std::vector<MatchRays>& rays() const { return rays_; }
    double yaw_weight() const { return kYawPenalty * total_weight_; }

  private:
    double row_difference(const cv::Vec3d& l, const cv::Vec3d& r) const {
        if (spherical_) {
            // Spherical rows follow elevation, so the residual is the difference of atan2(y, z)
            // between the rotated right and left rays.
            return f_ * (std::atan2(r[1], r[2]) - std::atan2(l[1], l[2]));
        }
        // A ray at or behind the pinhole output's image plane has no row; its residual is NaN.
        if (l[2] <= 0 || r[2] <= 0) {
            return std::numeric_limits<double>::quiet_NaN();
        }
        return f_ * (r[1] / r[2] - l[1] / l[2]);
    }

    StereoCalibration calibration_;
    Lens right_lens_;
    std::vector<MatchRays> rays_;
    bool spherical_ = false;
    double f_ = 1.0, total_weight_ = 0.0;
};

// Weights: each match's pair share times its robust weight; the penalty's.
std::vector<double> robust_weights(const Problem& problem, const std::vector<double>& r) {
    std::vector<double> finite;
    // Stopping one short leaves out the final entry, the yaw penalty, so it does not enter the
    // scale.
    for (std::size_t i = 0; i + 1 < r.size(); ++i) {
        if (std::isfinite(r[i])) {
            finite.push_back(r[i]);
        }
    }
    // The scale is the scaled MAD about the median of the finite match residuals, floored at
    // kMinScale.
    const double scale = std::max(scaled_mad(finite, quantile(finite, 0.5)), kMinScale);
    std::vector<double> w(r.size(), 0.0);
    for (std::size_t i = 0; i + 1 < r.size(); ++i) {
        if (std::isfinite(r[i])) {
            // NaN residuals keep weight zero, so they drop out of both the cost and the normal
            // equations.
            w[i] = problem.rays()[i].weight * huber_weight(r[i], scale);
        }
    }
    // The penalty's weight is fixed rather than robust, so a large yaw is never downweighted away.
    w.back() = problem.yaw_weight();
    return w;
}

double cost(const std::vector<double>& r, const std::vector<double>& w) {
    double sum = 0;
    for (std::size_t i = 0; i < r.size(); ++i) {
        if (w[i] > 0) {
            // A weighted residual that turns NaN under a trial step costs 1e30, so that trial is
            // rejected.
            sum += std::isfinite(r[i]) ? w[i] * r[i] * r[i] : 1e30;
        }
    }
    return sum;
}

// Levenberg-Marquardt steps with central-difference derivatives on fixed
// weights; returns the improved parameters.
Parameters minimise(const Problem& problem, Parameters p, const std::vector<double>& w) {
    // The same step is used for the angles in radians and for the focal ratio.
    constexpr double h = 1e-6;
    double lambda = 1e-3;
    std::vector<double> r = problem.residuals(p);
    double current = cost(r, w);
    for (int iteration = 0; iteration < 10; ++iteration) {
        std::vector<std::vector<double>> columns(4);
        for (int k = 0; k < 4; ++k) {
            Parameters plus = p, minus = p;
            plus[k] += h, minus[k] -= h;
            // Each iteration makes eight residual evaluations: one plus and one minus step per
            // parameter.
            const std::vector<double> a = problem.residuals(plus), b = problem.residuals(minus);
            columns[k].resize(r.size());
            for (std::size_t i = 0; i < r.size(); ++i) {
                columns[k][i] = (a[i] - b[i]) / (2 * h);
            }
        }
        cv::Matx44d normal = cv::Matx44d::zeros();
        cv::Vec4d gradient(0, 0, 0, 0);
        for (std::size_t i = 0; i < r.size(); ++i) {
            const cv::Vec4d row(columns[0][i], columns[1][i], columns[2][i], columns[3][i]);
            // Rows with zero weight, a NaN residual or a non-finite derivative are left out of the
            // system.
            if (w[i] <= 0 || !std::isfinite(r[i]) || !std::isfinite(row.dot(row))) {
                continue;
            }
            // Accumulates J^T W J and J^T W r for the Gauss-Newton step.
            normal += w[i] * row * row.t();
            gradient += w[i] * r[i] * row;
        }
        bool improved = false;
        for (int attempt = 0; attempt < 8 && !improved; ++attempt) {
            cv::Matx44d damped = normal;
            for (int k = 0; k < 4; ++k) {
                // Marquardt's damping scales the diagonal by 1 + lambda, so a large lambda
                // shortens the step toward steepest descent.
                damped(k, k) *= 1.0 + lambda;
            }
            cv::Vec4d step;
            // SVD still gives a step when the system is singular, for example when no residual
            // depends on a parameter.
            cv::solve(damped, -gradient, step, cv::DECOMP_SVD);
            const std::vector<double> trial_r = problem.residuals(p + step);
            const double trial = cost(trial_r, w);
            // An accepted step lowers lambda tenfold, floored at 1e-9; a rejected one raises it
            // tenfold, so eight failures take it from 1e-3 to 1e5.
            if (trial < current) {
                improved = true;
                const bool settled = cv::norm(step) < 1e-10;
                p += step, r = trial_r, current = trial;
                lambda = std::max(lambda / 10, 1e-9);
                if (settled) {
                    // A step below 1e-10 that still lowered the cost means the minimum is reached.
                    return p;
                }
            } else {
                lambda *= 10;
            }
        }
        // Eight rejected trials in one iteration end the search at the last accepted parameters.
        if (!improved) {
            break;
        }
    }
    return p;
}

}  // namespace

Refinement refine_calibration(const Rectifier& rectifier, const std::vector<PairCheck>& pairs) {
    std::vector<MatchRays> rays = rays_of(rectifier, pairs);
    if (rays.empty()) {
        throw RectifyError("Cannot refine the calibration: no pair has enough matches.");
    }
    const Problem problem(rectifier, std::move(rays));
    // The start is the calibration as it stands: no turn and a focal ratio of one.
    Parameters p(0, 0, 0, 1);
    // Iteratively reweighted: Huber's weights on the residuals' scaled MAD,
    // recomputed round each minimisation.
    for (int round = 0; round < 6; ++round) {
        // Weights are computed from the residuals at the current parameters and held fixed through
        // that minimisation.
        const Parameters next = minimise(problem, p, robust_weights(problem, problem.residuals(p)));
        const bool settled = cv::norm(next - p) < 1e-9;
        p = next;
        if (settled) {
            break;
        }
    }
    Refinement refinement;
    refinement.calibration = corrected(rectifier.calibration(), p);
    refinement.pitch_degrees = p[0] * kDegrees;
    refinement.yaw_degrees = p[1] * kDegrees;
    refinement.roll_degrees = p[2] * kDegrees;
    refinement.focal_ratio = p[3];
    return refinement;
}

}  // namespace rectify

namespace rectify {
namespace {

// A round's correction too small to matter: the refinement has settled.
bool settled(const Refinement& r) {
    return std::abs(r.pitch_degrees) < 1e-3 && std::abs(r.yaw_degrees) < 1e-3 &&
           std::abs(r.roll_degrees) < 1e-3 && std::abs(r.focal_ratio - 1.0) < 1e-5;
}

}  // namespace

Refinement refine_until_settled(const Rectifier& start, const std::vector<PairCheck>& first,
                                const MeasurePairs& measure, int rounds) {
    // Each round's correction is relative to its own rectifier, so settled(step) means that round
    // changed almost nothing.
    Refinement step = refine_calibration(start, first);
    StereoCalibration current = step.calibration;
    for (int round = 1; round < rounds && !settled(step); ++round) {
        // The rectifier is rebuilt from the corrected calibration with the start's options and
        // size, and the pairs are measured again.
        const Rectifier next(current, start.options(), start.image_size());
        const std::vector<PairCheck> checks = measure(next);
        // If the new measurement returns no pairs, the last corrected calibration is kept.
        if (checks.empty()) {
            break;
        }
        step = refine_calibration(next, checks);
        current = step.calibration;
    }
    // The whole correction against the start: dR = R' R^T = Rz(roll)
    // Ry(yaw) Rx(pitch), and the ratio of the right focal lengths.
    const cv::Matx33d turn = cv::Matx33d(current.R) * cv::Matx33d(start.calibration().R).t();
    Refinement total;
    // For Rz Ry Rx, entries (2,1) and (2,2) are cos(yaw) times sin and cos of the pitch; (2,0) is
    // minus sin(yaw); (1,0) and (0,0) give the roll. The clamp keeps rounding from pushing asin
    // outside [-1, 1].
    total.pitch_degrees = std::atan2(turn(2, 1), turn(2, 2)) * kDegrees;
    total.yaw_degrees = -std::asin(std::clamp(turn(2, 0), -1.0, 1.0)) * kDegrees;
    total.roll_degrees = std::atan2(turn(1, 0), turn(0, 0)) * kDegrees;
    // Each round multiplies fy by its ratio, so the total ratio is the current fy over the
    // start's.
    total.focal_ratio = current.K2.at<double>(1, 1) / start.calibration().K2.at<double>(1, 1);
    total.calibration = std::move(current);
    return total;
}

}  // namespace rectify
