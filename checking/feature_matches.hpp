#pragma once
// Candidate matches between two rectified outputs: ORB features of both,
// matched both ways (each the other's nearest descriptor) among the
// features whose rows differ by what the pair's strongest matches say they
// differ by, so the cost stays far below matching every feature with every
// other while a large offset (a real pitch error) is still found.

#include <vector>

#include <opencv2/core.hpp>

namespace rectify {

struct CandidateMatches {
    std::vector<cv::Point2f> left, right;  // whole pixels of each output's pyramid level
};

// left, right: 8-bit grey outputs; left_inner, right_inner: where features
// may lie (CV_8U, non-zero); features: keypoints sought per output.
CandidateMatches candidate_matches(const cv::Mat& left, const cv::Mat& right,
                                   const cv::Mat& left_inner, const cv::Mat& right_inner,
                                   int features);

}  // namespace rectify
