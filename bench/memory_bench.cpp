// The memory a rectifier keeps, against what OpenCV's own pipeline keeps for
// the same job: both sides' maps from cv::stereoRectify and
// cv::initUndistortRectifyMap as floats (CV_32FC1 x 2, what cv::remap is
// usually given), and in the fixed-point form (CV_16SC2 + CV_16UC1).
//
// Each case runs in a child process of its own, which reads its resident
// memory before and after building and keeping the maps, and the bytes of
// the matrices it keeps. Sizes: 2560 x 1920 and 4000 x 3000 (64 x 48 in the
// BENCH_SMALL smoke run), the raw sample's calibration scaled to the size.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>

#include "bench_support.hpp"
#include "sample_rig.hpp"
#include "core/rectifier.hpp"

namespace {

using namespace rectify;

// This process's resident memory, in bytes.
double resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

struct Held {
    double kept = 0;      // bytes of the matrices kept
    double resident = 0;  // growth of resident memory
};

double bytes_of(const std::vector<cv::Mat>& mats) {
    double bytes = 0;
    for (const cv::Mat& m : mats) {
        bytes += static_cast<double>(m.total() * m.elemSize());
    }
    return bytes;
}

// Runs build in a child process; what it keeps and the resident growth.
Held measure(const std::function<std::vector<cv::Mat>()>& build) {
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) {
        return {};
    }
    const pid_t child = fork();
    if (child == 0) {
        close(pipe_ends[0]);
        const double before = resident_bytes();
        const std::vector<cv::Mat> kept = build();
        Held held{bytes_of(kept), resident_bytes() - before};
        const ssize_t written = write(pipe_ends[1], &held, sizeof held);
        _exit(written == static_cast<ssize_t>(sizeof held) ? 0 : 1);
    }
    close(pipe_ends[1]);
    Held held;
    if (read(pipe_ends[0], &held, sizeof held) != static_cast<ssize_t>(sizeof held)) {
        held = {};
    }
    close(pipe_ends[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return held;
}

std::vector<cv::Mat> ours(const StereoCalibration& c, cv::Size size, Interpolation interpolation) {
    RectifyOptions options;
    options.interpolation = interpolation;
    const Rectifier rectifier(c, options, size);
    std::vector<cv::Mat> kept;
    for (const Side side : {Side::left, Side::right}) {
        kept.push_back(rectifier.plan(side).table);
        kept.push_back(rectifier.plan(side).fractions);
    }
    return kept;
}

std::vector<cv::Mat> opencv(const StereoCalibration& c, cv::Size size, int map_type) {
    cv::Mat R1, R2, P1, P2, Q;
    cv::stereoRectify(c.K1, c.D1.coefficients, c.K2, c.D2.coefficients, size, c.R, c.T, R1, R2, P1,
                      P2, Q, 0, 1.0);
    std::vector<cv::Mat> kept(4);
    cv::initUndistortRectifyMap(c.K1, c.D1.coefficients, R1, P1, size, map_type, kept[0], kept[1]);
    cv::initUndistortRectifyMap(c.K2, c.D2.coefficients, R2, P2, size, map_type, kept[2], kept[3]);
    return kept;
}

}  // namespace

int main(int, char**) {
    const std::vector<cv::Size> sizes = small_run()
                                            ? std::vector<cv::Size>{{64, 48}}
                                            : std::vector<cv::Size>{{2560, 1920}, {4000, 3000}};
    std::printf("%-34s %12s %12s %10s %14s\n", "both sides' maps", "kept MB", "resident MB",
                "B/px/side", "kept / row 1");
    for (const cv::Size size : sizes) {
        const StereoCalibration c = sample_rig_for(size);
        const double pixels = 2.0 * size.area();
        const struct {
            const char* name;
            std::function<std::vector<cv::Mat>()> build;
        } cases[] = {
            {"Rectifier, linear", [&] { return ours(c, size, Interpolation::linear); }},
            {"Rectifier, nearest", [&] { return ours(c, size, Interpolation::nearest); }},
            {"OpenCV float maps (CV_32FC1)", [&] { return opencv(c, size, CV_32FC1); }},
            {"OpenCV fixed point (CV_16SC2)", [&] { return opencv(c, size, CV_16SC2); }},
        };
        std::printf("%d x %d:\n", size.width, size.height);
        double reference = 0;
        for (const auto& [name, build] : cases) {
            const Held held = measure(build);
            if (reference == 0) {
                reference = held.kept;
            }
            std::printf("  %-32s %12.1f %12.1f %10.2f %14.2f\n", name, held.kept / 1e6,
                        held.resident / 1e6, held.kept / pixels,
                        reference > 0 ? held.kept / reference : 0.0);
        }
    }
    return 0;
}
