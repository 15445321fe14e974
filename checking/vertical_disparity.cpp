#include "checking/vertical_disparity.hpp"

namespace rectify {

DyStatistics dy_statistics(const std::vector<DyMatch>&) {
    return {};
}

PairCheck measure_vertical_disparity(const cv::Mat&, const cv::Mat&, const cv::Mat&,
                                     const cv::Mat&, const CheckSettings&) {
    return {};
}

PairCheck check_pair(const Rectifier& rectifier, const cv::Mat& left, const cv::Mat& right,
                     const CheckSettings& settings, int threads) {
    const auto [left_output, right_output] = rectifier.rectify(left, right, threads);
    return measure_vertical_disparity(left_output, right_output, rectifier.mask(Side::left),
                                      rectifier.mask(Side::right), settings);
}

}  // namespace rectify
