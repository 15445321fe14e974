#include "checking/vertical_disparity.hpp"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "checking/feature_matches.hpp"
#include "checking/robust.hpp"

namespace rectify {
namespace {

// How far (pixels) every feature and every refined position keeps from the
// outputs' fill: the flow window's half width plus a margin.
constexpr int kMaskMargin = 9;
// The flow window: small, so the offset is that of the feature itself.
constexpr int kFlowWindow = 13;
// One level above the outputs: the matched features are within a pixel or two.
constexpr int kFlowLevels = 1;
// After refinement the two patches round a match must correlate at least
// this well (zero-mean normalised cross-correlation): unrelated patches
// that merely share a descriptor do not.
constexpr double kMinCorrelation = 0.8;
constexpr int kCorrelationPatch = 11;
// Forward then backward flow must come back within this (pixels).
constexpr double kMaxRoundTrip = 0.2;
// Matches further than this many scaled MADs from the median dy are dropped.
constexpr double kOutlierMads = 4.0;
// A match's horizontal disparity must agree with its nearest neighbours':
// within kDisparityAgreement pixels (or that share of theirs) of the
// median of the kNeighbours matches nearest to it in the left output. On
// repeated texture (a chessboard) the matches that settle on a wrong corner
// of the same row have disparities that agree with nothing around them.
constexpr int kNeighbours = 8;
constexpr double kDisparityAgreement = 3.0, kDisparityShare = 0.1;

cv::Mat grey_8bit(const cv::Mat& image) {
    cv::Mat grey = image;
    if (image.channels() == 3) {
        cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
    }
    if (grey.depth() == CV_16U) {
        cv::Mat eight;
        grey.convertTo(eight, CV_8U, 1.0 / 257.0);
        return eight;
    }
    return grey;
}

void check_inputs(const cv::Mat& left, const cv::Mat& right, const cv::Mat& left_mask,
                  const cv::Mat& right_mask) {
    const auto type_ok = [](const cv::Mat& image) {
        return !image.empty() && (image.depth() == CV_8U || image.depth() == CV_16U) &&
               (image.channels() == 1 || image.channels() == 3);
    };
    if (!type_ok(left) || !type_ok(right)) {
        throw RectifyError("Cannot measure vertical disparity: the outputs must be 8- or 16-bit "
                           "images of 1 or 3 channels (got " + cv::typeToString(left.type()) +
                           " and " + cv::typeToString(right.type()) + ").");
    }
    if (left.size() != right.size()) {
        throw RectifyError("Cannot measure vertical disparity: the outputs differ in size (" +
                           size_text(left.size()) + " and " + size_text(right.size()) + ").");
    }
    for (const cv::Mat* mask : {&left_mask, &right_mask}) {
        if (mask->type() != CV_8UC1 || mask->size() != left.size()) {
            throw RectifyError("Cannot measure vertical disparity: each mask must be CV_8U of the "
                               "outputs' size " + size_text(left.size()) + " (got " +
                               cv::typeToString(mask->type()) + ", " + size_text(mask->size()) + ").");
        }
    }
}

cv::Mat eroded(const cv::Mat& mask) {
    cv::Mat inner;
    const cv::Mat square = cv::Mat::ones(2 * kMaskMargin + 1, 2 * kMaskMargin + 1, CV_8U);
    cv::erode(mask, inner, square, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, cv::Scalar(0));
    return inner;
}

bool inside(const cv::Mat& mask, cv::Point2f p) {
    const int x = cvRound(p.x), y = cvRound(p.y);
    return x >= 0 && y >= 0 && x < mask.cols && y < mask.rows && mask.at<uchar>(y, x) != 0;
}

// Zero-mean normalised cross-correlation of the patches round a and b
// (sub-pixel positions, bilinear).
double correlation(const cv::Mat& left, cv::Point2f a, const cv::Mat& right, cv::Point2f b) {
    const cv::Size patch(kCorrelationPatch, kCorrelationPatch);
    cv::Mat pa, pb;
    cv::getRectSubPix(left, patch, a, pa, CV_32F);
    cv::getRectSubPix(right, patch, b, pb, CV_32F);
    pa -= cv::mean(pa);
    pb -= cv::mean(pb);
    const double norms = std::sqrt(pa.dot(pa) * pb.dot(pb));
    return norms > 0 ? pa.dot(pb) / norms : 0.0;
}

// Each candidate's right position refined to sub-pixel by pyramidal flow
// from the left feature (the matched position as the first guess), kept
// when the flow comes back to the left feature and the patches correlate.
std::vector<DyMatch> refined(const cv::Mat& left, const cv::Mat& right, const CandidateMatches& found,
                             const cv::Mat& left_inner, const cv::Mat& right_inner) {
    std::vector<DyMatch> kept;
    if (found.left.empty()) {
        return kept;
    }
    const cv::Size window(kFlowWindow, kFlowWindow);
    const cv::TermCriteria criteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 30, 1e-3);
    std::vector<cv::Point2f> forward = found.right, back = found.left;
    std::vector<uchar> forward_ok, back_ok;
    std::vector<float> errors;
    // Each side's pyramid once, for both directions.
    std::vector<cv::Mat> left_pyramid, right_pyramid;
    const int levels = cv::buildOpticalFlowPyramid(left, left_pyramid, window, kFlowLevels);
    cv::buildOpticalFlowPyramid(right, right_pyramid, window, kFlowLevels);
    cv::calcOpticalFlowPyrLK(left_pyramid, right_pyramid, found.left, forward, forward_ok, errors,
                             window, levels, criteria, cv::OPTFLOW_USE_INITIAL_FLOW);
    cv::calcOpticalFlowPyrLK(right_pyramid, left_pyramid, forward, back, back_ok, errors, window,
                             levels, criteria, cv::OPTFLOW_USE_INITIAL_FLOW);
    for (std::size_t i = 0; i < found.left.size(); ++i) {
        const cv::Point2f l = found.left[i], r = forward[i];
        if (!forward_ok[i] || !back_ok[i] || cv::norm(back[i] - l) > kMaxRoundTrip ||
            !inside(left_inner, l) || !inside(right_inner, r) ||
            correlation(left, l, right, r) < kMinCorrelation) {
            continue;
        }
        kept.push_back({cv::Point2d(l), cv::Point2d(r), static_cast<double>(r.y) - l.y});
    }
    return kept;
}

// The matches whose horizontal disparity agrees with their neighbours'.
std::vector<DyMatch> consistent(const std::vector<DyMatch>& matches) {
    if (static_cast<int>(matches.size()) <= kNeighbours) {
        return matches;
    }
    std::vector<DyMatch> kept;
    std::vector<std::pair<double, double>> nearest;  // squared distance, disparity
    for (const DyMatch& m : matches) {
        nearest.clear();
        for (const DyMatch& other : matches) {
            if (&other != &m) {
                const cv::Point2d d = other.left - m.left;
                nearest.emplace_back(d.dot(d), other.left.x - other.right.x);
            }
        }
        std::nth_element(nearest.begin(), nearest.begin() + kNeighbours, nearest.end());
        std::vector<double> disparities;
        for (int k = 0; k < kNeighbours; ++k) {
            disparities.push_back(nearest[static_cast<std::size_t>(k)].second);
        }
        const double around = quantile(disparities, 0.5);
        const double own = m.left.x - m.right.x;
        if (std::abs(own - around) <= std::max(kDisparityAgreement, kDisparityShare * std::abs(around))) {
            kept.push_back(m);
        }
    }
    return kept;
}

}  // namespace

DyStatistics dy_statistics(const std::vector<DyMatch>& matches) {
    DyStatistics s;
    s.matches = matches.size();
    if (matches.empty()) {
        return s;
    }
    std::vector<double> dy, abs_dy;
    for (const DyMatch& m : matches) {
        dy.push_back(m.dy);
        abs_dy.push_back(std::abs(m.dy));
    }
    s.median_dy = quantile(dy, 0.5);
    s.median_abs_dy = quantile(abs_dy, 0.5);
    s.p90_abs_dy = quantile(abs_dy, 0.9);
    return s;
}

PairCheck measure_vertical_disparity(const cv::Mat& left_output, const cv::Mat& right_output,
                                     const cv::Mat& left_mask, const cv::Mat& right_mask,
                                     const CheckSettings& settings) {
    check_inputs(left_output, right_output, left_mask, right_mask);
    const cv::Mat left = grey_8bit(left_output), right = grey_8bit(right_output);
    const cv::Mat left_inner = eroded(left_mask), right_inner = eroded(right_mask);
    const CandidateMatches found =
        candidate_matches(left, right, left_inner, right_inner, std::max(settings.features, 1));
    std::vector<DyMatch> matches = consistent(refined(left, right, found, left_inner, right_inner));

    // Outliers: far from the pair's own median, on the pair's own scale, so
    // a large but common dy (a real pitch error) is measured, not dropped.
    PairCheck check;
    if (!matches.empty()) {
        std::vector<double> dy;
        for (const DyMatch& m : matches) {
            dy.push_back(m.dy);
        }
        const double median = quantile(dy, 0.5);
        const double limit = kOutlierMads * std::max(scaled_mad(dy, median), kMinScale);
        for (const DyMatch& m : matches) {
            if (std::abs(m.dy - median) <= limit) {
                check.matches.push_back(m);
            }
        }
    }
    check.statistics = dy_statistics(check.matches);
    check.enough = static_cast<int>(check.matches.size()) >= std::max(settings.min_matches, 1);
    return check;
}

PairCheck check_pair(const Rectifier& rectifier, const cv::Mat& left, const cv::Mat& right,
                     const CheckSettings& settings, int threads) {
    const auto [left_output, right_output] = rectifier.rectify(left, right, threads);
    return measure_vertical_disparity(left_output, right_output, rectifier.mask(Side::left),
                                      rectifier.mask(Side::right), settings);
}

}  // namespace rectify
