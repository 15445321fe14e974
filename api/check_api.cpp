// Checking a rectification on pairs in memory, and refining the calibration
// from them: the checking layer behind the public header.

#include "api/api_data.hpp"
#include "checking/drift.hpp"
#include "checking/vertical_disparity.hpp"

namespace stereo_rectify {
namespace {

// Runs the pair through the API's rectify, which checks both images and turns core errors into
// Error. It then measures vertical disparity between the outputs, within each side's core mask.
rectify::PairCheck measure(const Rectifier& rectifier, const rectify::Rectifier& core,
                           const cv::Mat& left, const cv::Mat& right) {
    const auto [left_output, right_output] = rectifier.rectify(left, right);
    return rectify::measure_vertical_disparity(left_output, right_output,
                                               core.mask(rectify::Side::left),
                                               core.mask(rectify::Side::right));
}

}  // namespace

// Copies each match's left, right and dy, the three statistics, and the enough flag from the
// core's measurement into the API's result, unchanged.
CheckResult check(const Rectifier& rectifier, const cv::Mat& left, const cv::Mat& right) {
    const rectify::PairCheck measured = measure(rectifier, rectifier.data_->rectifier, left, right);
    CheckResult result;
    for (const rectify::DyMatch& m : measured.matches) {
        result.matches.push_back({m.left, m.right, m.dy});
    }
    result.median_dy = measured.statistics.median_dy;
    result.median_abs_dy = measured.statistics.median_abs_dy;
    result.p90_abs_dy = measured.statistics.p90_abs_dy;
    result.enough = measured.enough;
    return result;
}

Calibration refine(const Calibration& calibration,
                   const std::vector<std::pair<cv::Mat, cv::Mat>>& pairs, const Options& options) {
    const Rectifier rectifier(calibration, options);
    // The pairs' checks through the refined calibrations' rectifiers.
    const auto measure_all = [&](const rectify::Rectifier& core) {
        std::vector<rectify::PairCheck> measured;
        for (const auto& [left, right] : pairs) {
            const auto [left_output, right_output] = core.rectify(left, right);
            rectify::PairCheck pair = rectify::measure_vertical_disparity(
                left_output, right_output, core.mask(rectify::Side::left),
                core.mask(rectify::Side::right));
            if (pair.enough) {
                measured.push_back(std::move(pair));
            }
        }
        return measured;
    };
    // The first round through the API's rectifier, which checks the images.
    std::vector<rectify::PairCheck> measured;
    // The first round goes through the API, so a bad image fails here before any refining starts.
    for (const auto& [left, right] : pairs) {
        rectify::PairCheck pair = measure(rectifier, rectifier.data_->rectifier, left, right);
        if (pair.enough) {
            measured.push_back(std::move(pair));
        }
    }
    // Refining needs at least one measured pair. When every pair lacks enough matches, the call
    // stops with an invalid error.
    if (measured.empty()) {
        throw Error(Error::Kind::invalid,
                    "Cannot refine: no pair has enough matches (20) between its outputs.");
    }
    auto data = std::make_shared<Calibration::Data>();
    try {
        // Only the calibration is taken from the result. The new Data lists no files, so a refined
        // calibration names none in later collision checks.
        data->calibration = rectify::refine_until_settled(rectifier.data_->rectifier, measured,
                                                          measure_all)
                                .calibration;
    } catch (const rectify::RectifyError& error) {
        throw Error(Error::Kind::invalid, error.what());
    }
    return Calibration(std::move(data));
}

}  // namespace stereo_rectify
