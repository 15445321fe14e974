/*
 * Draws simple charts into an 8-bit BGR image. The constructor fixes a frame inside margins and
 * draws grid lines and labels from tick_step and tick_label. Every later drawing call maps data
 * coordinates through pixel and keeps to the frame.
 */
#include "imaging/plots.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <opencv2/imgproc.hpp>

namespace rectify {
namespace {

const cv::Scalar kInk(40, 40, 40), kGrid(225, 225, 225);
constexpr int kFont = cv::FONT_HERSHEY_SIMPLEX;

void text(cv::Mat& image, const std::string& s, cv::Point at, double scale = 0.45) {
    cv::putText(image, s, at, kFont, scale, kInk, 1, cv::LINE_AA);
}

}  // namespace

double tick_step(double span, int count) {
    // Span 37 with count 8 gives raw 4.625 and power 1, so the first multiple not below it is 5.
    const double raw = span / std::max(count, 1);
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (const double m : {1.0, 2.0, 5.0, 10.0}) {
        if (m * power >= raw) {
            return m * power;
        }
    }
    return 10.0 * power;
}

std::string tick_label(double value) {
    char s[32];
    // Rounding leftovers such as 1e-17 on the zero tick print as 0 instead of in exponent form.
    std::snprintf(s, sizeof s, "%g", std::abs(value) < 1e-12 ? 0.0 : value);
    return s;
}

cv::Scalar diverging_colour(double value, double limit) {
    const double t = std::clamp(limit > 0 ? value / limit : 0.0, -1.0, 1.0);
    const double fade = 255.0 * (1.0 - std::abs(t));
    // In BGR order, t = 0.5 gives (127.5, 127.5, 255), a light red.
    return t >= 0 ? cv::Scalar(fade, fade, 255) : cv::Scalar(255, fade, fade);
}

Plot::Plot(cv::Size size, double x_min, double x_max, double y_min, double y_max,
           const std::string& title, const std::string& x_label, const std::string& y_label)
    : image_(size, CV_8UC3, cv::Scalar::all(255)),
      frame_(70, 60, size.width - 110, size.height - 120),
      x_min_(x_min), x_max_(x_max > x_min ? x_max : x_min + 1),
      y_min_(y_min), y_max_(y_max > y_min ? y_max : y_min + 1) {
    const double xs = tick_step(x_max_ - x_min_, 8), ys = tick_step(y_max_ - y_min_, 6);
    // Starts at the first multiple of the step not below x_min. The slack keeps a tick at x_max
    // that accumulated rounding would push just past it.
    for (double x = std::ceil(x_min_ / xs) * xs; x <= x_max_ + 1e-9 * xs; x += xs) {
        const cv::Point p = pixel(x, y_min_);
        cv::line(image_, {p.x, frame_.y}, {p.x, frame_.y + frame_.height}, kGrid);
        text(image_, tick_label(x), {p.x - 12, frame_.y + frame_.height + 18}, 0.4);
    }
    for (double y = std::ceil(y_min_ / ys) * ys; y <= y_max_ + 1e-9 * ys; y += ys) {
        const cv::Point p = pixel(x_min_, y);
        cv::line(image_, {frame_.x, p.y}, {frame_.x + frame_.width, p.y}, kGrid);
        text(image_, tick_label(y), {4, p.y + 4}, 0.4);
    }
    cv::rectangle(image_, frame_, kInk);
    text(image_, title, {frame_.x, 24}, 0.55);
    text(image_, x_label, {frame_.x + frame_.width / 2 - 80, size.height - 22});
    text(image_, y_label, {4, frame_.y - 10});
}

cv::Point2d Plot::pixel(double x, double y) const {
    // y is flipped so larger values sit higher: with y from 0 to 10 and the frame's top at 60, y =
    // 10 maps to 60.
    return {frame_.x + (x - x_min_) / (x_max_ - x_min_) * frame_.width,
            frame_.y + (y_max_ - y) / (y_max_ - y_min_) * frame_.height};
}

void Plot::dot(double x, double y, const cv::Scalar& colour, int radius) {
    const cv::Point2d p = pixel(x, y);
    if (frame_.contains(cv::Point(p))) {
        cv::circle(image_, p, radius, colour, cv::FILLED, cv::LINE_AA);
    }
}

void Plot::line(double x0, double y0, double x1, double y1, const cv::Scalar& colour,
                int thickness) {
    cv::Point a(pixel(x0, y0)), b(pixel(x1, y1));
    // clipLine trims the segment to the frame and returns false when none of it lies inside.
    if (cv::clipLine(frame_, a, b)) {
        cv::line(image_, a, b, colour, thickness, cv::LINE_AA);
    }
}

void Plot::level(double y, const cv::Scalar& colour, const std::string& label) {
    const double step = (x_max_ - x_min_) / 60;
    // Dashes and gaps are each a sixtieth of the x range, giving 30 dashes.
    for (double x = x_min_; x < x_max_; x += 2 * step) {
        line(x, y, std::min(x + step, x_max_), y, colour);
    }
    const cv::Point2d p = pixel(x_max_, y);
    // Rect::contains excludes the right edge, so the point one pixel left of it is tested to check
    // that y lies within the frame.
    if (frame_.contains(cv::Point(p) - cv::Point(1, 0))) {
        cv::putText(image_, label, {frame_.x + frame_.width + 4, int(p.y) + 4}, kFont, 0.35,
                    colour, 1, cv::LINE_AA);
    }
}

}  // namespace rectify
