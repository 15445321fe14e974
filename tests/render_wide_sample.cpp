// Renders the wide-angle example pair of data/wide (left.png, right.png): a
// room whose walls carry checkerboards, text and a poster (data/raw's
// left01.jpg), seen through the rig of data/wide/t265_like_chain.yaml with
// the tests' own lens formulas (or of another equidistant camera chain).
// Not a test: run it by hand,
//     render_wide_sample <source folder> <output folder> [chain]

#include <algorithm>
#include <array>
#include <cmath>
#include <iostream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "lens_formulas.hpp"
#include "wide_scene.hpp"

namespace {

using rectify::testing::Camera;

// The room, in the left camera's frame (metres; y down).
constexpr double left_wall = -2.0, right_wall = 2.3, ceiling = -1.4, floor_level = 1.25;
// The six planes close a box around the left camera at the origin, with z pointing forward. From
// any origin inside the box, every non-zero ray therefore meets at least one wall.
constexpr double front_wall = 2.5, back_wall = -1.6;

// Float BGR images with values from 0 to 1, filled once in main and read only through sample.
struct Textures {
    cv::Mat3f poster, notice, shelf_text;
};

// Lines are spaced evenly. With four lines on a 640-pixel panel the line height is 640 / 5 = 128,
// so the baselines fall at 128, 256, 384 and 512, each starting a twentieth of the width in. The
// stroke is int(scale * 2.2) thick but at least 1, which gives 4 at scale 2.2.
cv::Mat3f text_panel(const std::vector<std::string>& lines, cv::Size size, double scale, cv::Scalar ink,
                     cv::Scalar paper) {
    cv::Mat3b panel(size, cv::Vec3b(uchar(paper[0]), uchar(paper[1]), uchar(paper[2])));
    const int line_height = int(size.height / (lines.size() + 1.0));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        cv::putText(panel, lines[i], {size.width / 20, int((i + 1) * line_height)}, cv::FONT_HERSHEY_SIMPLEX,
                    scale, ink, std::max(1, int(scale * 2.2)), cv::LINE_AA);
    }
    cv::Mat3f out;
    panel.convertTo(out, CV_32F, 1.0 / 255);
    return out;
}

// Bilinear lookup at fractional coordinates. The upper clamp at size - 1.001 keeps x0 + 1 and y0 +
// 1 inside the image, so s = 1 on 880 columns reads columns 878 and 879.
cv::Vec3f sample(const cv::Mat3f& image, double s, double t) {  // s, t in [0, 1]
    const double x = std::clamp(s * (image.cols - 1), 0.0, image.cols - 1.001);
    const double y = std::clamp(t * (image.rows - 1), 0.0, image.rows - 1.001);
    const int x0 = int(x), y0 = int(y);
    const float fx = float(x - x0), fy = float(y - y0);
    return (1 - fy) * ((1 - fx) * image(y0, x0) + fx * image(y0, x0 + 1)) +
           fy * ((1 - fx) * image(y0 + 1, x0) + fx * image(y0 + 1, x0 + 1));
}

bool in(double a, double low, double high) { return a >= low && a <= high; }

// Picks a colour by the parity of the sum of the two cell indices. For example, a = 0.25 and b =
// 0.12 with size 0.1 fall in cells 2 and 1; the sum is odd, so the second colour is returned.
cv::Vec3f checker(double a, double b, double size, cv::Vec3f one, cv::Vec3f two) {
    return (int(std::floor(a / size)) + int(std::floor(b / size))) % 2 == 0 ? one : two;
}

// BGR colours.
cv::Vec3f colour_at(const Textures& tx, const cv::Vec3d& p, int wall) {
    const double x = p[0], y = p[1], z = p[2];
    switch (wall) {
        case 0: {  // front wall: the poster, a checkerboard, a notice
            // The poster rectangle maps linearly onto the whole texture: x = 0 gives s = 0.5, and
            // y = -0.95 gives t = 0.
            if (in(x, -0.8, 0.8) && in(y, -0.95, 0.25)) return sample(tx.poster, (x + 0.8) / 1.6, (y + 0.95) / 1.2);
            if (in(x, -1.8, -1.0) && in(y, -0.7, 0.1)) return checker(x + 2, y + 2, 0.1, {0.1f, 0.1f, 0.1f}, {0.95f, 0.95f, 0.95f});
            if (in(x, 1.0, 2.1) && in(y, -0.8, 0.0)) return sample(tx.notice, (x - 1.0) / 1.1, (y + 0.8) / 0.8);
            return {0.62f, 0.74f, 0.80f};
        }
        case 1:  // floor: tiles
            return checker(x + 10, z + 10, 0.5, {0.30f, 0.38f, 0.45f}, {0.72f, 0.78f, 0.82f});
        case 2: {  // ceiling: light panels on a grid
            // Adding 10 keeps fmod's argument positive anywhere in the room, so both remainders
            // lie in [0, 1.2).
            const double a = std::fmod(x + 10.0, 1.2), b = std::fmod(z + 10.0, 1.2);
            return in(a, 0.35, 0.85) && in(b, 0.3, 0.9) ? cv::Vec3f(0.98f, 0.98f, 0.98f) : cv::Vec3f(0.55f, 0.55f, 0.58f);
        }
        case 3: {  // left wall: shelves of book spines, a text panel
            if (in(z, 0.2, 2.2) && in(y, -1.0, 0.9)) {
                // Shelves repeat every 0.38 m of height, and the first 0.04 m of each period is
                // the board.
                const double shelf = std::fmod(y + 10.0, 0.38);
                if (shelf < 0.04) return {0.15f, 0.25f, 0.35f};
                // Spines are 0.07 m wide and shift by three spines per shelf, so the rows do not
                // line up. The modular arithmetic then varies shade and hue from spine to spine:
                // spine 100 gives 3700 % 11 = 4, so shade 0.49, and 5300 % 7 = 1, so hue 1/6.
                const int spine = int(std::floor((z + 10.0) / 0.07 + 3 * std::floor((y + 10.0) / 0.38)));
                const float shade = 0.25f + 0.6f * float((spine * 37 % 11) / 10.0);
                const float hue = float((spine * 53 % 7) / 6.0);
                return {shade * (0.4f + 0.6f * hue), shade * 0.7f, shade * (1.0f - 0.5f * hue)};
            }
            if (in(z, -1.2, -0.1) && in(y, -0.8, 0.0)) return sample(tx.shelf_text, (z + 1.2) / 1.1, (y + 0.8) / 0.8);
            return {0.55f, 0.72f, 0.62f};
        }
        case 4: {  // right wall: a large checkerboard and stripes
            if (in(z, 0.0, 2.2) && in(y, -1.0, 0.6)) return checker(z + 10, y + 10, 0.2, {0.12f, 0.1f, 0.1f}, {0.9f, 0.92f, 0.95f});
            // Stripes 0.08 m tall alternate between blue and pale over a 0.16 m period.
            if (in(z, -1.4, -0.4)) return std::fmod(y + 10.0, 0.16) < 0.08 ? cv::Vec3f(0.2f, 0.35f, 0.75f) : cv::Vec3f(0.85f, 0.85f, 0.8f);
            return {0.70f, 0.66f, 0.60f};
        }
        default: {  // back wall: a door
            // The door rises from the floor up to y = -0.8 and carries a small yellow knob.
            if (in(x, -0.5, 0.4) && y > -0.8) return in(x, 0.25, 0.32) && in(y, 0.05, 0.12) ? cv::Vec3f(0.8f, 0.8f, 0.2f) : cv::Vec3f(0.18f, 0.3f, 0.45f);
            return {0.75f, 0.70f, 0.78f};
        }
    }
}

// The colour the ray from `origin` along `ray` (left frame) meets, shaded by
// the angle at which it meets the wall.
cv::Vec3f trace(const Textures& tx, const cv::Vec3d& origin, const cv::Vec3d& ray) {
    // Each plane is an axis index plus a level along that axis. The ray meets a plane at t =
    // (level - origin) / ray, and the smallest positive t is the nearest wall ahead of the origin.
    const std::array<std::pair<int, double>, 6> planes = {{{2, front_wall}, {1, floor_level}, {1, ceiling},
                                                           {0, left_wall}, {0, right_wall}, {2, back_wall}}};
    // Plane i is wall i, matching colour_at's cases, which is also why planes[wall] below finds
    // the axis of the plane that was hit.
    const std::array<int, 6> walls = {0, 1, 2, 3, 4, 5};
    double best = 1e9;
    int wall = -1;
    for (int i = 0; i < 6; ++i) {
        const auto [axis, level] = planes[i];
        // A ray parallel to a plane never meets it.
        if (std::abs(ray[axis]) < 1e-12) continue;
        const double t = (level - origin[axis]) / ray[axis];
        if (t > 0 && t < best) best = t, wall = walls[i];
    }
    if (wall < 0) return {0, 0, 0};
    const cv::Vec3d p = origin + best * ray;
    const int axis = planes[wall].first;
    // The cosine between the ray and the wall's normal sets the shading: a head-on ray gets 1.0
    // and a grazing one 0.55.
    const float light = float(0.55 + 0.45 * std::abs(ray[axis]) / cv::norm(ray));
    return light * colour_at(tx, p, wall);
}

cv::Mat render(const Camera& camera, const cv::Matx33d& to_left, const cv::Vec3d& origin, const Textures& tx) {
    cv::Mat3b image(camera.size);
    // Each pixel averages a 3 x 3 grid of rays, offset by -1/3, 0 and +1/3 of a pixel around its
    // centre.
    constexpr int n = 3;  // samples per pixel side
    for (int y = 0; y < image.rows; ++y) {
        for (int x = 0; x < image.cols; ++x) {
            cv::Vec3f sum(0, 0, 0);
            for (int i = 0; i < n * n; ++i) {
                const cv::Point2d p(x + ((i % n) + 0.5) / n - 0.5, y + ((i / n) + 0.5) / n - 0.5);
                // Sub-samples that unproject_pixel rejects add nothing, yet the sum is still
                // divided by all nine.
                if (const auto ray = rectify::testing::unproject_pixel(camera, p)) {
                    sum += trace(tx, origin, to_left * *ray);
                }
            }
            sum *= 1.0f / (n * n);
            // Applies a gamma of 1 / 1.2 before scaling to bytes: an average of 0.5 becomes
            // 0.5^(1/1.2) ≈ 0.561 and is stored as 143.
            for (int c = 0; c < 3; ++c) image(y, x)[c] = cv::saturate_cast<uchar>(255.0f * std::pow(sum[c], 1 / 1.2f));
        }
    }
    return image;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::cerr << "usage: render_wide_sample <source folder> <output folder> [chain]\n";
        return 2;
    }
    const std::string source = argv[1], output = argv[2];
    // An optional third argument replaces the bundled chain file.
    const rectify::testing::Rig rig = rectify::testing::t265_rig(
        argc == 4 ? std::string(argv[3]) : source + "/data/wide/t265_like_chain.yaml");
    Textures tx;
    cv::Mat poster = cv::imread(source + "/data/raw/left01.jpg", cv::IMREAD_COLOR);
    if (poster.empty()) {
        std::cerr << "cannot read the poster\n";
        return 1;
    }
    poster.convertTo(tx.poster, CV_32F, 1.0 / 255);
    tx.notice = text_panel({"WIDE-ANGLE STEREO", "173 degrees across", "equidistant lens", "rectify me"},
                           {880, 640}, 2.2, {30, 30, 140}, {235, 240, 245});
    tx.shelf_text = text_panel({"Rows of the outputs", "are planes through", "the baseline."}, {880, 640}, 2.4,
                               {20, 20, 20}, {200, 235, 250});
    const cv::Mat left = render(rig.left, cv::Matx33d::eye(), {0, 0, 0}, tx);
    // The right camera's rays are turned into the left frame by the transpose of rig.R and start
    // from right_centre(), so both images see the same room.
    const cv::Mat right = render(rig.right, rig.R.t(), rig.right_centre(), tx);
    // Maximum PNG compression. The program exits with status 1 when either image cannot be
    // written.
    const std::vector<int> png = {cv::IMWRITE_PNG_COMPRESSION, 9};
    if (!cv::imwrite(output + "/left.png", left, png) || !cv::imwrite(output + "/right.png", right, png)) {
        std::cerr << "cannot write the images\n";
        return 1;
    }
    return 0;
}
