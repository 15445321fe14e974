/*
 * Both previews first bring each image to 8-bit BGR through eight_bit_colour, then either place
 * the two side by side with guide lines or merge their grey levels into an anaglyph.
 */
#include "imaging/pictures.hpp"

#include <vector>

#include <opencv2/imgproc.hpp>

namespace rectify {
cv::Mat eight_bit_colour(const cv::Mat& image) {
    cv::Mat eight = image;
    if (image.depth() == CV_16U) {
        // Dividing by 257 maps 65535 exactly to 255.
        image.convertTo(eight, CV_8U, 1.0 / 257.0);
    }
    if (eight.channels() == 1) {
        cv::Mat colour;
        cv::cvtColor(eight, colour, cv::COLOR_GRAY2BGR);
        return colour;
    }
    // An 8-bit colour input comes back as a view sharing the caller's pixels.
    return eight;
}

cv::Mat compose_preview(const cv::Mat& left, const cv::Mat& right) {
    cv::Mat preview;
    // Both sides are now 8-bit BGR, so hconcat needs only equal heights.
    cv::hconcat(eight_bit_colour(left), eight_bit_colour(right), preview);
    for (int y = GUIDE_LINE_SPACING / 2; y < preview.rows; y += GUIDE_LINE_SPACING) {
        preview.row(y).setTo(GUIDE_LINE_COLOUR);
    }
    return preview;
}

cv::Mat compose_anaglyph(const cv::Mat& left, const cv::Mat& right) {
    cv::Mat left_grey, right_grey, anaglyph;
    cv::cvtColor(eight_bit_colour(left), left_grey, cv::COLOR_BGR2GRAY);
    cv::cvtColor(eight_bit_colour(right), right_grey, cv::COLOR_BGR2GRAY);
    // Right grey fills blue and green (cyan), left grey fills red.
    cv::merge(std::vector<cv::Mat>{right_grey, right_grey, left_grey}, anaglyph);  // B, G, R
    return anaglyph;
}

}  // namespace rectify
