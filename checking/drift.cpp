#include "checking/drift.hpp"

#include <cmath>
#include <numbers>

#include "checking/robust.hpp"

namespace rectify {
namespace {

constexpr double kDegrees = 180.0 / std::numbers::pi;

struct Sample {
    double x = 0, y = 0, dy = 0, weight = 0;  // x, y about the outputs' centre
};

// Weighted least squares of dy = offset + per_x x + per_y y.
cv::Vec3d solve_plane(const std::vector<Sample>& samples, const std::vector<double>& weights) {
    cv::Matx33d normal = cv::Matx33d::zeros();
    cv::Vec3d right(0, 0, 0);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const cv::Vec3d row(1.0, samples[i].x, samples[i].y);
        normal += weights[i] * row * row.t();
        right += weights[i] * samples[i].dy * row;
    }
    cv::Vec3d solution(0, 0, 0);
    // A pair whose matches lie on one line leaves a term undetermined: the
    // pseudo-inverse leaves it at zero.
    cv::solve(normal, right, solution, cv::DECOMP_SVD);
    return solution;
}

}  // namespace

DriftModel fit_drift(const Rectifier& rectifier, const std::vector<PairCheck>& pairs) {
    const cv::Size size = rectifier.output_size();
    const double cx = (size.width - 1) / 2.0, cy = (size.height - 1) / 2.0;
    std::vector<Sample> samples;
    for (const PairCheck& pair : pairs) {
        if (!pair.enough || pair.matches.empty()) {
            continue;
        }
        const double weight = 1.0 / static_cast<double>(pair.matches.size());
        for (const DyMatch& m : pair.matches) {
            samples.push_back({m.left.x - cx, m.left.y - cy, m.dy, weight});
        }
    }
    DriftModel model;
    if (samples.empty()) {
        return model;
    }
    // Huber IRLS on the scaled MAD of the residuals.
    std::vector<double> weights(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        weights[i] = samples[i].weight;
    }
    cv::Vec3d plane = solve_plane(samples, weights);
    for (int iteration = 0; iteration < 20; ++iteration) {
        std::vector<double> residuals;
        for (const Sample& s : samples) {
            residuals.push_back(s.dy - (plane[0] + plane[1] * s.x + plane[2] * s.y));
        }
        const double scale = std::max(scaled_mad(residuals, 0.0), kMinScale);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            weights[i] = samples[i].weight * huber_weight(residuals[i], scale);
        }
        const cv::Vec3d next = solve_plane(samples, weights);
        const bool settled = cv::norm(next - plane) < 1e-9;
        plane = next;
        if (settled) {
            break;
        }
    }
    model.fitted = true;
    model.offset = plane[0];
    model.per_x = plane[1];
    model.per_y = plane[2];

    // The angles at the outputs' principal point (where a pitch moves rows
    // by f tan(pitch)), f in output pixels per unit of tan.
    double f = 0, px = cx, py = cy;
    const RectifiedCameras& cameras = rectifier.cameras();
    if (cameras.projection == Projection::spherical) {
        f = 1.0 / cameras.step;
        px = -cameras.theta0 / cameras.step;
        py = -cameras.phi0 / cameras.step;
    } else {
        f = cameras.K1.at<double>(1, 1);
        px = cameras.K1.at<double>(0, 2);
        py = cameras.K1.at<double>(1, 2);
    }
    const double at_centre = model.offset + model.per_x * (px - cx) + model.per_y * (py - cy);
    model.pitch_degrees = -std::atan(at_centre / f) * kDegrees;
    model.roll_degrees = std::atan(model.per_x) * kDegrees;
    model.focal_ratio = 1.0 + model.per_y;
    return model;
}

}  // namespace rectify
