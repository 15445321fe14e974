/*
 * Draws the check's pictures with OpenCV and writes them as PNG files. write_run_pictures gathers
 * the kept matches of every measured pair through all_matches and renders four images from them:
 * two scatter charts, a per-pair chart and a cell map. It then writes each image through
 * write_png. pair_picture and pair_picture_path handle a single pair. dy_colour is shared by the
 * per-pair chart and the pair picture, so a given |dy| gets the same colour in both.
 */
#include "recordings/check_pictures.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <opencv2/imgproc.hpp>

#include "imagefiles/atomic_file.hpp"
#include "imagefiles/image_writer.hpp"
#include "imaging/pictures.hpp"
#include "imaging/plots.hpp"
#include "text/format_text.hpp"

namespace rectify {
namespace {

// Distance between the horizontal guide rows in a pair picture; the first sits at half of it, row
// 20, then 60, 100 and so on.
constexpr int kRowSpacing = 40;
const cv::Size kChart(900, 520);
// BGR colours for the dots and connecting lines, the fitted drift line, and the two threshold
// lines at plus and minus max_dy.
const cv::Scalar kMatch(120, 80, 20), kModel(0, 0, 220), kLimit(0, 140, 255);

// Green for |dy| = 0, through yellow, to red at max_dy and beyond (BGR).
cv::Scalar dy_colour(double dy, double max_dy) {
    // t is |dy| as a share of max_dy, capped to 0..1; the 1e-9 floor keeps a zero threshold from
    // dividing by zero, and then any nonzero dy reads as red.
    const double t = std::clamp(std::abs(dy) / std::max(max_dy, 1e-9), 0.0, 1.0);
    // Below the midpoint green stays at 200 while red rises (dy 0.25 with max_dy 1: t 0.25, red
    // 127.5); above it red is full and green falls from 200 to 0 at t 1.
    return t < 0.5 ? cv::Scalar(0, 200, 510 * t) : cv::Scalar(0, 400 * (1.0 - t), 255);
}

// Returns pointers into the pairs' own match vectors, so the result is usable only while pairs is
// alive and unchanged; failed pairs and pairs with too few matches add nothing.
std::vector<const DyMatch*> all_matches(const std::vector<CheckedPair>& pairs) {
    std::vector<const DyMatch*> matches;
    for (const CheckedPair& pair : pairs) {
        if (pair.failure.empty() && pair.check.enough) {
            for (const DyMatch& m : pair.check.matches) {
                matches.push_back(&m);
            }
        }
    }
    return matches;
}

// The range of dy a chart shows: the 99th percentile of |dy| and the
// threshold, with room.
double dy_range(const std::vector<const DyMatch*>& matches, double max_dy) {
    std::vector<double> magnitudes;
    for (const DyMatch* m : matches) {
        magnitudes.push_back(std::abs(m->dy));
    }
    // With no matches the range falls back to the threshold alone, giving 1.25 × max_dy.
    double high = max_dy;
    if (!magnitudes.empty()) {
        // The percentile index is truncated: 101 magnitudes give 0.99 × 100 = 99, the second
        // largest; nth_element places only that value and leaves the rest partly ordered.
        const auto at = magnitudes.begin() + static_cast<long>(0.99 * (magnitudes.size() - 1));
        std::nth_element(magnitudes.begin(), at, magnitudes.end());
        high = std::max(high, *at);
    }
    // The 25 % headroom keeps the most extreme dots and the threshold lines off the chart's edge.
    return 1.25 * high;
}

// dy against x (along_x) or y, every match a dot, the fitted drift's line
// through the output's centre, and the threshold dashed.
cv::Mat dy_chart(const std::vector<const DyMatch*>& matches, const DriftModel& drift,
                 cv::Size output, double max_dy, bool along_x) {
    const double range = dy_range(matches, max_dy);
    const double extent = along_x ? output.width : output.height;
    Plot plot(kChart, 0, extent, -range, range,
              format_text("vertical disparity of %zu matches against %s", matches.size(),
                          along_x ? "x" : "y"),
              along_x ? "x in the left output (px)" : "y in the left output (px)",
              "dy = y_right - y_left (px)");
    // Every match when there are few, else an even share of them.
    const std::size_t stride = std::max<std::size_t>(1, matches.size() / 40000);
    // With 100000 matches the stride is 2 and 50000 dots are drawn; below 80000 matches every one
    // is drawn.
    for (std::size_t i = 0; i < matches.size(); i += stride) {
        const DyMatch& m = *matches[i];
        // Position comes from the left image's point; the right point enters only through dy.
        plot.dot(along_x ? m.left.x : m.left.y, m.dy, kMatch);
    }
    plot.level(max_dy, kLimit, tick_label(max_dy));
    plot.level(-max_dy, kLimit, tick_label(-max_dy));
    if (drift.fitted) {
        // The line is evaluated about the output's centre pixel (959.5 for width 1920): it runs
        // from offset − slope·centre at 0 to offset + slope·(extent − centre) at the far edge.
        const double centre = 0.5 * (extent - 1), slope = along_x ? drift.per_x : drift.per_y;
        plot.line(0, drift.offset - slope * centre, extent, drift.offset + slope * (extent - centre),
                  kModel, 2);
    }
    return plot.image();
}

cv::Mat per_pair_chart(const std::vector<CheckedPair>& pairs, double max_dy) {
    // The vertical range covers the threshold and every measured pair's median, then gets 25 %
    // room.
    double range = max_dy;
    for (const CheckedPair& p : pairs) {
        if (p.failure.empty() && p.check.enough) {
            range = std::max(range, std::abs(p.check.statistics.median_dy));
        }
    }
    range *= 1.25;
    // The x axis ends at the last pair's index, at least 1 so that a lone pair at index 0 still
    // gets a nonzero span, with half a unit of margin on each side.
    const double last = pairs.empty() ? 1.0 : static_cast<double>(pairs.back().index);
    Plot plot(kChart, -0.5, std::max(last, 1.0) + 0.5, -range, range,
              "median vertical disparity of each pair, in list order", "pair index",
              "median dy (px)");
    plot.level(max_dy, kLimit, tick_label(max_dy));
    plot.level(-max_dy, kLimit, tick_label(-max_dy));
    std::optional<cv::Point2d> previous;
    for (const CheckedPair& p : pairs) {
        // An unmeasured pair breaks the connecting line, so no segment bridges a gap in the
        // recording.
        if (!p.failure.empty() || !p.check.enough) {
            previous.reset();
            continue;
        }
        const cv::Point2d here(static_cast<double>(p.index), p.check.statistics.median_dy);
        if (previous) {
            plot.line(previous->x, previous->y, here.x, here.y, kMatch);
        }
        // Each point is coloured by its median against the threshold, on the same scale as the
        // pair pictures.
        plot.dot(here.x, here.y, dy_colour(here.y, max_dy), 3);
        previous = here;
    }
    return plot.image();
}

// Partially reorders values in place; for an even count it returns the upper of the two middle
// values, e.g. the third of four.
double median_of(std::vector<double>& values) {
    const auto middle = values.begin() + static_cast<long>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// The median dy of the matches in each cell of the output, coloured from
// blue (negative) through white to red; grey where no match fell.
cv::Mat dy_map(const std::vector<const DyMatch*>& matches, cv::Size output, double max_dy) {
    // Cells of about eight matches where the matches lie, 32 to 128 pixels.
    const double per_cell = matches.empty() ? 1e9 : output.area() * 8.0 / matches.size();
    // per_cell is the area holding eight matches on average; its square root is rounded down to a
    // multiple of 16 and clamped. A 1920×1080 output with 10000 matches gives side 40.7 and cell
    // 32; with 1000 matches side 128.8 and cell 128; with none the huge per_cell pins it at 128.
    const int cell = std::clamp(static_cast<int>(std::sqrt(per_cell) / 16) * 16, 32, 128);
    // Ceiling division, so the last column and row cover a partial cell.
    const int columns = (output.width + cell - 1) / cell, rows = (output.height + cell - 1) / cell;
    std::vector<std::vector<double>> cells(static_cast<std::size_t>(columns * rows));
    for (const DyMatch* m : matches) {
        // Clamping puts a point on or past the edge into the nearest border cell instead of
        // outside the grid.
        const int cx = std::clamp(static_cast<int>(m->left.x) / cell, 0, columns - 1);
        const int cy = std::clamp(static_cast<int>(m->left.y) / cell, 0, rows - 1);
        cells[static_cast<std::size_t>(cy * columns + cx)].push_back(m->dy);
    }
    // Shrinks the map so its longer side is at most 800 px; smaller outputs are never enlarged.
    const double scale = std::min(1.0, 800.0 / std::max(output.width, output.height));
    const int margin = 50;
    const cv::Size area(static_cast<int>(output.width * scale), static_cast<int>(output.height * scale));
    // The extra 40 rows below the bottom margin hold the colour bar and its labels.
    cv::Mat picture(area.height + 2 * margin + 40, area.width + 2 * margin, CV_8UC3,
                    cv::Scalar::all(255));
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < columns; ++x) {
            std::vector<double>& values = cells[static_cast<std::size_t>(y * columns + x)];
            // A cell with fewer than three matches is drawn grey; median_of reorders the cell's
            // values, which are not read again.
            const cv::Scalar colour = values.size() < 3 ? cv::Scalar::all(200)
                                                        : diverging_colour(median_of(values), max_dy);
            const cv::Point a(margin + static_cast<int>(x * cell * scale),
                              margin + static_cast<int>(y * cell * scale));
            // The last cell is cut at the output's edge; the far corner drawn one pixel short
            // leaves a thin white seam between cells.
            const cv::Point b(margin + static_cast<int>(std::min((x + 1) * cell, output.width) * scale),
                              margin + static_cast<int>(std::min((y + 1) * cell, output.height) * scale));
            cv::rectangle(picture, a, b - cv::Point(1, 1), colour, cv::FILLED);
        }
    }
    cv::rectangle(picture, {margin - 1, margin - 1}, {margin + area.width, margin + area.height},
                  cv::Scalar::all(60));
    const auto write = [&](const std::string& text, cv::Point at) {
        cv::putText(picture, text, at, cv::FONT_HERSHEY_SIMPLEX, 0.45, cv::Scalar::all(40), 1,
                    cv::LINE_AA);
    };
    write(format_text("median dy of the matches in each %d-px cell of the left output "
                      "(grey: fewer than 3)", cell),
          {margin, 30});
    // The colour scale under the map.
    const int bar_y = margin + area.height + 15, bar_w = std::min(area.width, 300);
    for (int i = 0; i < bar_w; ++i) {
        // Maps bar pixel i linearly onto −max_dy..+max_dy: with 300 pixels, i 0 is −max_dy and i
        // 299 is +max_dy.
        const double value = (2.0 * i / (bar_w - 1) - 1.0) * max_dy;
        cv::line(picture, {margin + i, bar_y}, {margin + i, bar_y + 12},
                 diverging_colour(value, max_dy));
    }
    write(tick_label(-max_dy) + " px", {margin, bar_y + 30});
    write("0", {margin + bar_w / 2 - 4, bar_y + 30});
    write(tick_label(max_dy) + " px", {margin + bar_w - 40, bar_y + 30});
    return picture;
}

}  // namespace

bool write_png(const std::string& path, const cv::Mat& image) {
    // The path must pass replaceable_by_output before anything is opened; otherwise nothing is
    // written and false is returned.
    if (!replaceable_by_output(path)) {
        return false;
    }
    AtomicFile file(path);
    // Short-circuiting means commit runs only when the file opened and the image was written into
    // it.
    return file.ok() && write_image(file, image, OutputFormat::png) && file.commit();
}

std::string pair_picture_path(const std::string& folder, std::size_t index,
                              const std::string& left_input) {
    // stem drops the folder and last extension, so "cam/l_007.png" at index 7 becomes
    // pairs/0007_l_007.png.
    const std::string stem = std::filesystem::path(left_input).stem().string();
    return (std::filesystem::path(folder) / "pairs" / format_text("%04zu_%s.png", index, stem.c_str()))
        .string();
}

cv::Mat pair_picture(const cv::Mat& left_output, const cv::Mat& right_output,
                     const PairCheck& check, double max_dy) {
    cv::Mat picture;
    // Both outputs are converted to 8-bit colour before joining; the right half starts at the left
    // output's width.
    cv::hconcat(eight_bit_colour(left_output), eight_bit_colour(right_output), picture);
    // Cyan guide rows cross both halves at the same heights, so a feature can be followed across
    // to see whether it sits on the same row.
    for (int y = kRowSpacing / 2; y < picture.rows; y += kRowSpacing) {
        picture.row(y).setTo(cv::Scalar(255, 255, 0));
    }
    const double width = left_output.cols;
    for (const DyMatch& m : check.matches) {
        const cv::Scalar colour = dy_colour(m.dy, max_dy);
        cv::circle(picture, m.left, 3, colour, 1, cv::LINE_AA);
        // Right points are shifted by the left output's width to land in the right half.
        cv::circle(picture, m.right + cv::Point2d(width, 0), 3, colour, 1, cv::LINE_AA);
    }
    return picture;
}

std::optional<std::string> write_run_pictures(const std::string& folder,
                                              const std::vector<CheckedPair>& pairs,
                                              const DriftModel& drift, cv::Size output_size,
                                              double max_dy) {
    // These pointers index into pairs, which outlives every use below.
    const std::vector<const DyMatch*> matches = all_matches(pairs);
    // All four pictures are rendered before any file is written.
    const std::pair<const char*, cv::Mat> pictures[] = {
        {"dy_vs_x.png", dy_chart(matches, drift, output_size, max_dy, true)},
        {"dy_vs_y.png", dy_chart(matches, drift, output_size, max_dy, false)},
        {"dy_per_pair.png", per_pair_chart(pairs, max_dy)},
        {"dy_map.png", dy_map(matches, output_size, max_dy)}};
    for (const auto& [name, image] : pictures) {
        const std::string path = (std::filesystem::path(folder) / name).string();
        // The first failed write stops the loop and returns its path; pictures already written
        // stay.
        if (!write_png(path, image)) {
            return path;
        }
    }
    return std::nullopt;
}

}  // namespace rectify
