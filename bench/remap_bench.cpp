// Benchmarks of the distortion-aware rectification of real rigs, on the raw
// sample's calibration (data/raw/stereo.yml, its intrinsics scaled to the
// image size), full view, against OpenCV's own pipeline for the same size:
//
// - per run, a rectifier's maps: the Rectifier built (the fit, both sides'
//   maps and sampling plans, the masks) against cv::stereoRectify and
//   cv::initUndistortRectifyMap for both sides (float maps), at 2560 x 1920
//   and 4000 x 3000;
// - per run, one side's maps and sampling plan (plan_side) against
//   cv::stereoRectify + cv::initUndistortRectifyMap (float maps);
// - per image, resample (linear and Lanczos, 8-bit colour) against cv::remap
//   with BORDER_CONSTANT on the float maps.
//
// - per image, on one thread each, every kernel of resample (nearest,
//   linear, cubic and Lanczos, 8- and 16-bit, grey and colour) against
//   cv::remap with BORDER_REPLICATE on the same fixed-point maps (nearest:
//   the same integer table), at 1280 x 960: the kernels alone, without
//   either side's threads.
//
// - spherical outputs against planar ones of the same output size (the
//   spherical full view's), maps and plan per run and linear resampling per
//   image: what the projection alone costs.
//
// Sizes: 640 x 480 and 2560 x 1920, and 4000 x 3000 for the rectifier's
// maps (64 x 48 in the BENCH_SMALL smoke run).
// Ratios of medians from the same run are printed after the table.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_support.hpp"
#include "sample_rig.hpp"
#include "core/rectifier.hpp"
#include "geometry/views.hpp"
#include "imaging/remap.hpp"

namespace {

using namespace rectify;

StereoCalibration calibration_for(cv::Size size) {
    return sample_rig_for(size);
}

std::vector<cv::Size> sizes() {
    if (small_run()) {
        return {cv::Size(64, 48)};
    }
    return {cv::Size(640, 480), cv::Size(2560, 1920)};
}

std::vector<cv::Size> rectifier_sizes() {
    if (small_run()) {
        return {cv::Size(64, 48)};
    }
    return {cv::Size(2560, 1920), cv::Size(4000, 3000)};
}

std::string label(const char* what, cv::Size size) {
    return std::string(what) + "/" + std::to_string(size.width) + "x" + std::to_string(size.height);
}

void run_plan(benchmark::State& state, cv::Size size) {
    const StereoCalibration c = calibration_for(size);
    for (auto _ : state) {
        const ViewFit fit = fit_view(c, View::full, size, size);
        SamplingPlan plan = plan_side(c, fit, Side::left, Interpolation::linear);
        benchmark::DoNotOptimize(plan.table.data);
    }
}

void run_peer_maps(benchmark::State& state, cv::Size size) {
    const StereoCalibration c = calibration_for(size);
    for (auto _ : state) {
        cv::Mat R1, R2, P1, P2, Q, map_x, map_y;
        cv::stereoRectify(c.K1, c.D1.coefficients, c.K2, c.D2.coefficients, size, c.R, c.T, R1, R2,
                          P1, P2, Q, 0, 1.0);
        cv::initUndistortRectifyMap(c.K1, c.D1.coefficients, R1, P1, size, CV_32F, map_x, map_y);
        benchmark::DoNotOptimize(map_x.data);
    }
}

void run_rectifier(benchmark::State& state, cv::Size size) {
    const StereoCalibration c = calibration_for(size);
    RectifyOptions options;
    options.view = View::full;
    options.interpolation = Interpolation::linear;
    for (auto _ : state) {
        const Rectifier rectifier(c, options, size);
        benchmark::DoNotOptimize(rectifier.plan(Side::right).table.data);
    }
}

void run_peer_pair(benchmark::State& state, cv::Size size) {
    const StereoCalibration c = calibration_for(size);
    for (auto _ : state) {
        cv::Mat R1, R2, P1, P2, Q, map_x[2], map_y[2];
        cv::stereoRectify(c.K1, c.D1.coefficients, c.K2, c.D2.coefficients, size, c.R, c.T, R1, R2,
                          P1, P2, Q, 0, 1.0);
        cv::initUndistortRectifyMap(c.K1, c.D1.coefficients, R1, P1, size, CV_32F, map_x[0],
                                    map_y[0]);
        cv::initUndistortRectifyMap(c.K2, c.D2.coefficients, R2, P2, size, CV_32F, map_x[1],
                                    map_y[1]);
        benchmark::DoNotOptimize(map_x[1].data);
    }
}

void run_resample(benchmark::State& state, cv::Size size, Interpolation interpolation) {
    const StereoCalibration c = calibration_for(size);
    const SamplingPlan plan =
        plan_side(c, fit_view(c, View::full, size, size), Side::left, interpolation);
    cv::Mat image(size, CV_8UC3);
    cv::randu(image, 0, 256);
    for (auto _ : state) {
        cv::Mat out = resample(image, plan, 100);
        benchmark::DoNotOptimize(out.data);
    }
}

void run_peer_remap(benchmark::State& state, cv::Size size, int flag) {
    const StereoCalibration c = calibration_for(size);
    const SourceMaps maps = build_source_maps(c, fit_view(c, View::full, size, size), Side::left);
    cv::Mat image(size, CV_8UC3);
    cv::randu(image, 0, 256);
    for (auto _ : state) {
        cv::Mat out;
        cv::remap(image, out, maps.map_x, maps.map_y, flag, cv::BORDER_CONSTANT,
                  cv::Scalar::all(100));
        benchmark::DoNotOptimize(out.data);
    }
}

// The kernels compared on one thread: interpolation and image type.
struct Kernel {
    Interpolation interpolation;
    int type;
};

const Kernel kernels[] = {
    {Interpolation::nearest, CV_8UC1},  {Interpolation::nearest, CV_8UC3},
    {Interpolation::nearest, CV_16UC1}, {Interpolation::nearest, CV_16UC3},
    {Interpolation::linear, CV_8UC1},   {Interpolation::linear, CV_8UC3},
    {Interpolation::linear, CV_16UC1},  {Interpolation::linear, CV_16UC3},
    {Interpolation::cubic, CV_8UC1},    {Interpolation::cubic, CV_8UC3},
    {Interpolation::cubic, CV_16UC1},   {Interpolation::cubic, CV_16UC3},
    {Interpolation::lanczos, CV_8UC1},  {Interpolation::lanczos, CV_8UC3},
    {Interpolation::lanczos, CV_16UC1}, {Interpolation::lanczos, CV_16UC3},
};

std::string kernel_name(const Kernel& k) {
    return std::string(interpolation_name(k.interpolation)) + "_" +
           (CV_MAT_DEPTH(k.type) == CV_8U ? "8U" : "16U") + "C" + std::to_string(CV_MAT_CN(k.type));
}

cv::Size kernel_size() {
    return small_run() ? cv::Size(64, 48) : cv::Size(1280, 960);
}

// ours: resample on one thread, else cv::remap on one thread, the image
// library's threads set back afterwards.
void run_kernel(benchmark::State& state, cv::Size size, Kernel kernel, bool ours) {
    const StereoCalibration c = calibration_for(size);
    const SamplingPlan plan =
        plan_side(c, fit_view(c, View::full, size, size), Side::left, kernel.interpolation);
    cv::Mat image(size, kernel.type);
    cv::randu(image, 0, CV_MAT_DEPTH(kernel.type) == CV_8U ? 256 : 65536);
    const int flag = kernel.interpolation == Interpolation::nearest  ? cv::INTER_NEAREST
                     : kernel.interpolation == Interpolation::linear ? cv::INTER_LINEAR
                     : kernel.interpolation == Interpolation::cubic  ? cv::INTER_CUBIC
                                                                     : cv::INTER_LANCZOS4;
    const int threads = cv::getNumThreads();
    cv::setNumThreads(1);
    for (auto _ : state) {
        cv::Mat out;
        if (ours) {
            out = resample(image, plan, 100, 1);
        } else {
            cv::remap(image, out, plan.table, plan.fractions, flag, cv::BORDER_REPLICATE);
        }
        benchmark::DoNotOptimize(out.data);
    }
    cv::setNumThreads(threads);
}

// The spherical full view, or the planar full view at its output size.
ViewFit fit_of(const StereoCalibration& c, cv::Size size, Projection projection) {
    const ViewFit spherical = fit_spherical(c, size, 1.0);
    return projection == Projection::spherical ? spherical
                                               : fit_view(c, View::full, size, spherical.output_size);
}

void run_projection_plan(benchmark::State& state, cv::Size size, Projection projection) {
    const StereoCalibration c = calibration_for(size);
    const cv::Size output = fit_spherical(c, size, 1.0).output_size;
    for (auto _ : state) {
        const ViewFit fit = projection == Projection::spherical
                                ? fit_spherical(c, size, 1.0)
                                : fit_view(c, View::full, size, output);
        SamplingPlan plan = plan_side(c, fit, Side::left, Interpolation::linear);
        benchmark::DoNotOptimize(plan.table.data);
    }
}

void run_projection_resample(benchmark::State& state, cv::Size size, Projection projection) {
    const StereoCalibration c = calibration_for(size);
    const SamplingPlan plan =
        plan_side(c, fit_of(c, size, projection), Side::left, Interpolation::linear);
    cv::Mat image(size, CV_8UC3);
    cv::randu(image, 0, 256);
    for (auto _ : state) {
        cv::Mat out = resample(image, plan, 100);
        benchmark::DoNotOptimize(out.data);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (!initialize_benchmarks(argc, argv)) {
        return 1;
    }
    const auto add_at = [](const char* what, cv::Size size, auto function) {
        benchmark::RegisterBenchmark(label(what, size).c_str(),
                                     [=](benchmark::State& state) { function(state, size); })
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    };
    for (const cv::Size size : rectifier_sizes()) {
        add_at("rectifier_maps", size, run_rectifier);
        add_at("cv_stereoRectify+initUndistortRectifyMap_both", size, run_peer_pair);
    }
    for (const cv::Size size : sizes()) {
        const auto add = [&](const char* what, auto function) { add_at(what, size, function); };
        add("plan_side", run_plan);
        add("cv_stereoRectify+initUndistortRectifyMap", run_peer_maps);
        add("resample_linear",
            [](benchmark::State& s, cv::Size z) { run_resample(s, z, Interpolation::linear); });
        add("cv_remap_linear",
            [](benchmark::State& s, cv::Size z) { run_peer_remap(s, z, cv::INTER_LINEAR); });
        add("resample_lanczos",
            [](benchmark::State& s, cv::Size z) { run_resample(s, z, Interpolation::lanczos); });
        add("cv_remap_lanczos",
            [](benchmark::State& s, cv::Size z) { run_peer_remap(s, z, cv::INTER_LANCZOS4); });
        for (const Projection projection : {Projection::spherical, Projection::planar}) {
            const bool spherical = projection == Projection::spherical;
            add(spherical ? "plan_side_spherical" : "plan_side_planar_at_spherical_size",
                [=](benchmark::State& s, cv::Size z) { run_projection_plan(s, z, projection); });
            add(spherical ? "resample_linear_spherical" : "resample_linear_planar_at_spherical_size",
                [=](benchmark::State& s, cv::Size z) { run_projection_resample(s, z, projection); });
        }
    }
    for (const Kernel& kernel : kernels) {
        for (const bool ours : {true, false}) {
            add_at(((ours ? "resample_1t_" : "cv_remap_1t_") + kernel_name(kernel)).c_str(),
                   kernel_size(), [=](benchmark::State& s, cv::Size z) {
                       run_kernel(s, z, kernel, ours);
                   });
        }
    }
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nRatios of medians, this run (below 1: ours is faster):\n");
    for (const cv::Size size : rectifier_sizes()) {
        const double a = reporter.median(label("rectifier_maps", size)),
                     b = reporter.median(
                         label("cv_stereoRectify+initUndistortRectifyMap_both", size));
        std::printf("  %-58s %6.2f\n",
                    (label("rectifier_maps", size) + " / cv_both_sides").c_str(),
                    a > 0 && b > 0 ? a / b : 0.0);
    }
    for (const cv::Size size : sizes()) {
        const auto ratio = [&](const char* ours, const char* peer) {
            const double a = reporter.median(label(ours, size)),
                         b = reporter.median(label(peer, size));
            std::printf("  %-58s %6.2f\n", (label(ours, size) + " / " + peer).c_str(),
                        a > 0 && b > 0 ? a / b : 0.0);
        };
        ratio("plan_side", "cv_stereoRectify+initUndistortRectifyMap");
        ratio("resample_linear", "cv_remap_linear");
        ratio("resample_lanczos", "cv_remap_lanczos");
        ratio("plan_side_spherical", "plan_side_planar_at_spherical_size");
        ratio("resample_linear_spherical", "resample_linear_planar_at_spherical_size");
    }
    for (const Kernel& kernel : kernels) {
        const std::string ours = label(("resample_1t_" + kernel_name(kernel)).c_str(), kernel_size());
        const double a = reporter.median(ours),
                     b = reporter.median(
                         label(("cv_remap_1t_" + kernel_name(kernel)).c_str(), kernel_size()));
        std::printf("  %-58s %6.2f\n", (ours + " / cv_remap_1t").c_str(),
                    a > 0 && b > 0 ? a / b : 0.0);
    }
    benchmark::Shutdown();
    return 0;
}
