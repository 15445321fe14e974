#include "checking/feature_matches.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <tuple>

#include <opencv2/features2d.hpp>

#include "checking/robust.hpp"

namespace rectify {
// Not in an anonymous namespace: nearest_in_band, which takes them, may be
// cloned by GCC for processors with a popcount instruction, which a
// function of internal linkage cannot be.
namespace feature_matching {

// A match's descriptors may differ in at most this many of their 256 bits.
constexpr int kMaxHamming = 64;
// The strongest features of each side, matched across the whole outputs,
// set the band of row offsets the rest are matched within.
constexpr int kGuideFeatures = 400;
constexpr int kMinGuideMatches = 8;
// A guide's nearest descriptor must be clearly nearer than the second
// (repeated texture, a chessboard's corners, would otherwise guide at random).
constexpr double kGuideRatio = 0.7;
// Every match too: on repeated texture the nearest descriptor is often the
// wrong one of several alike, whose flow then settles on the wrong corner.
constexpr double kMatchRatio = 0.8;
// Widens the band each way (pixels).
constexpr double kBandMargin = 10.0;

struct Features {
    std::vector<cv::KeyPoint> points;
    std::vector<std::array<std::uint64_t, 4>> descriptors;  // ORB's 256 bits
    std::vector<int> by_row;  // indices sorted by row
    std::vector<float> rows;  // the rows in that order
};

Features features_of(std::vector<cv::KeyPoint> points, const cv::Mat& descriptors) {
    Features f;
    f.points = std::move(points);
    f.descriptors.resize(f.points.size());
    for (int i = 0; i < descriptors.rows; ++i) {
        std::memcpy(f.descriptors[i].data(), descriptors.ptr(i), 32);
    }
    f.by_row.resize(f.points.size());
    std::iota(f.by_row.begin(), f.by_row.end(), 0);
    std::sort(f.by_row.begin(), f.by_row.end(),
              [&](int a, int b) { return f.points[a].pt.y < f.points[b].pt.y; });
    for (const int i : f.by_row) {
        f.rows.push_back(f.points[i].pt.y);
    }
    return f;
}

// The strongest `count` features of a side.
Features strongest(const Features& all, int count) {
    std::vector<int> order(all.points.size());
    std::iota(order.begin(), order.end(), 0);
    if (static_cast<int>(order.size()) > count) {
        std::partial_sort(order.begin(), order.begin() + count, order.end(), [&](int a, int b) {
            return all.points[a].response > all.points[b].response;
        });
        order.resize(count);
    }
    std::vector<cv::KeyPoint> points;
    cv::Mat descriptors(static_cast<int>(order.size()), 32, CV_8U);
    for (std::size_t k = 0; k < order.size(); ++k) {
        points.push_back(all.points[order[k]]);
        std::memcpy(descriptors.ptr(static_cast<int>(k)), all.descriptors[order[k]].data(), 32);
    }
    return features_of(std::move(points), descriptors);
}

// For each query feature, the train feature of least Hamming distance among
// those whose row lies in [row + low, row + high]; -1 where none is within
// kMaxHamming, or where the second nearest is within `ratio` times its
// distance (ratio 0: never).
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__)
__attribute__((target_clones("popcnt", "default")))
#endif
std::vector<int> nearest_in_band(const Features& query, const Features& train, double low, double high,
                                 double ratio) {
    std::vector<int> best(query.points.size(), -1);
    for (std::size_t q = 0; q < query.points.size(); ++q) {
        const double y = query.points[q].pt.y;
        const auto from = std::lower_bound(train.rows.begin(), train.rows.end(), y + low);
        const auto to = std::upper_bound(from, train.rows.end(), y + high);
        const std::uint64_t* a = query.descriptors[q].data();
        int best_distance = kMaxHamming + 1, second = 256;
        for (auto it = from; it != to; ++it) {
            const int t = train.by_row[static_cast<std::size_t>(it - train.rows.begin())];
            const std::uint64_t* b = train.descriptors[t].data();
            const int d = __builtin_popcountll(a[0] ^ b[0]) + __builtin_popcountll(a[1] ^ b[1]) +
                          __builtin_popcountll(a[2] ^ b[2]) + __builtin_popcountll(a[3] ^ b[3]);
            if (d < best_distance) {
                second = best_distance;
                best_distance = d;
                best[q] = t;
            } else if (d < second) {
                second = d;
            }
        }
        if (best[q] >= 0 && best_distance > ratio * second) {
            best[q] = -1;
        }
    }
    return best;
}

// The band of row offsets the guides' dy say the matches lie in: the
// shortest interval holding a third of them (on repeated texture, a
// chessboard, more than half may be wrong), widened each way by twice its
// own length and kBandMargin. dy spread evenly over a range (a roll) fills
// at most three times that third's length, wherever the third lies in it.
std::pair<double, double> band_of(std::vector<double> dy) {
    std::sort(dy.begin(), dy.end());
    const std::size_t third = (dy.size() + 2) / 3;
    std::size_t start = 0;
    for (std::size_t i = 0; i + third <= dy.size(); ++i) {
        if (dy[i + third - 1] - dy[i] < dy[start + third - 1] - dy[start]) {
            start = i;
        }
    }
    const double low = dy[start], high = dy[start + third - 1];
    const double reach = 2.0 * (high - low) + kBandMargin;
    return {low - reach, high + reach};
}

// Pairs (left, right) that are each other's nearest within the band.
std::vector<std::pair<int, int>> cross_checked(const Features& left, const Features& right,
                                               double low, double high, double ratio) {
    const std::vector<int> forward = nearest_in_band(left, right, low, high, ratio);
    const std::vector<int> backward = nearest_in_band(right, left, -high, -low, ratio);
    std::vector<std::pair<int, int>> pairs;
    for (std::size_t l = 0; l < forward.size(); ++l) {
        if (forward[l] >= 0 && backward[forward[l]] == static_cast<int>(l)) {
            pairs.emplace_back(static_cast<int>(l), forward[l]);
        }
    }
    return pairs;
}

}  // namespace feature_matching

CandidateMatches candidate_matches(const cv::Mat& left, const cv::Mat& right,
                                   const cv::Mat& left_inner, const cv::Mat& right_inner,
                                   int features) {
    using namespace feature_matching;
    // Rectified outputs share their scale: one pyramid level suffices.
    const cv::Ptr<cv::ORB> orb =
        cv::ORB::create(features, 1.2f, 1, 15, 0, 2, cv::ORB::HARRIS_SCORE, 15);
    std::vector<cv::KeyPoint> left_points, right_points;
    cv::Mat left_descriptors, right_descriptors;
    orb->detectAndCompute(left, left_inner, left_points, left_descriptors);
    orb->detectAndCompute(right, right_inner, right_points, right_descriptors);
    CandidateMatches found;
    if (left_points.empty() || right_points.empty()) {
        return found;
    }
    const Features l = features_of(std::move(left_points), left_descriptors);
    const Features r = features_of(std::move(right_points), right_descriptors);

    // The band of row offsets, from the strongest features matched anywhere;
    // every offset when they agree on too little.
    const double anywhere = std::numeric_limits<double>::infinity();
    double low = -anywhere, high = anywhere;
    const Features left_guide = strongest(l, kGuideFeatures), right_guide = strongest(r, kGuideFeatures);
    std::vector<double> guide_dy;
    for (const auto& [a, b] : cross_checked(left_guide, right_guide, low, high, kGuideRatio)) {
        guide_dy.push_back(right_guide.points[b].pt.y - left_guide.points[a].pt.y);
    }
    if (static_cast<int>(guide_dy.size()) >= kMinGuideMatches) {
        std::tie(low, high) = band_of(std::move(guide_dy));
    }
    for (const auto& [a, b] : cross_checked(l, r, low, high, kMatchRatio)) {
        found.left.push_back(l.points[a].pt);
        found.right.push_back(r.points[b].pt);
    }
    return found;
}

}  // namespace rectify
