#pragma once
// Plain charts drawn into images, for reports people look at: axes with
// ticks and labels, points, lines, and a diverging colour scale.

#include <string>

#include <opencv2/core.hpp>

namespace rectify {

class Plot {
  public:
    // A white canvas of `size` whose frame maps [x_min, x_max] x [y_min,
    // y_max] (y up), with a title, axis labels and ticks.
    Plot(cv::Size size, double x_min, double x_max, double y_min, double y_max,
         const std::string& title, const std::string& x_label, const std::string& y_label);

    cv::Point2d pixel(double x, double y) const;
    void dot(double x, double y, const cv::Scalar& colour, int radius = 1);
    void line(double x0, double y0, double x1, double y1, const cv::Scalar& colour,
              int thickness = 1);
    // A dashed horizontal line at y across the frame, with a label.
    void level(double y, const cv::Scalar& colour, const std::string& label);
    const cv::Mat& image() const { return image_; }

  private:
    cv::Mat image_;  // CV_8UC3
    cv::Rect frame_;
    double x_min_, x_max_, y_min_, y_max_;
};

// Blue for -limit, white for 0, red for +limit (BGR), clamped.
cv::Scalar diverging_colour(double value, double limit);

// "0.25", "-3", "1.5e+03": a short label for a tick.
std::string tick_label(double value);

// A round step of about span / count (1, 2 or 5 times a power of ten).
double tick_step(double span, int count);

}  // namespace rectify
