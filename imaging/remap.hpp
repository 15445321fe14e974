#pragma once
// Resampling through a source-coordinate map (geometry/rectify_maps.hpp), with
// the fill value wherever the map points outside the source.
//
// The work is split in two: a plan, built once per map (the sampling tables
// and the masks, which depend on the map and the source size only), and the
// per-image resampling, which is a lookup and an interpolation.

#include <cstdint>

#include <opencv2/core.hpp>

#include "geometry/rectify_maps.hpp"
#include "imaging/thread_pool.hpp"

namespace rectify {

enum class Interpolation { nearest, linear, cubic, lanczos };

// "nearest", "linear", "cubic" or "lanczos".
const char* interpolation_name(Interpolation interpolation);

// Whether a map pixel that samples the point (u, v) has a source pixel:
// - nearest: the six-argument tool's rule, floor(u + 0.5) in 0 .. width - 2
//   (and likewise v): the last column and row count as outside;
// - the others: 0 <= u <= width - 1 and 0 <= v <= height - 1.
bool has_source(float u, float v, cv::Size source_size, Interpolation interpolation);

// The fraction of a map pixel that has no source carries this bit (its low
// ten bits keep cv::convertMaps' fraction, which cv::remap reads masked).
constexpr std::uint16_t kNoSource = 0x8000;

// What resampling through a map keeps: 6 bytes per map pixel (4 for
// nearest), the valid-pixel mask made from them on demand.
struct SamplingPlan {
    Interpolation interpolation = Interpolation::linear;
    cv::Size source_size;  // the images this plan resamples
    cv::Size map_size;     // the maps' size
    cv::Size output_size;  // the map size, or the nominal view's output size
    // nearest: CV_16SC2 source pixel (x, y) per map pixel, (-1, -1) where
    // none (CV_32SC2 for sources of more than 32767 pixels a side); the
    // others: cv::convertMaps' fixed-point CV_16SC2 and CV_16UC1 maps, with
    // which cv::remap gives what it gives on the float maps, kNoSource set
    // in the fractions of pixels with no source.
    cv::Mat table, fractions;
    bool fills = true;       // whether any map pixel has no source
    long long sourced = 0;   // how many map pixels have a source
};

// The largest source side the fixed-point tables address.
constexpr int kMaxFixedPointSide = 32767;

// CV_8U, rows y_begin .. y_end - 1 of the map: 255 where the map pixel has
// no source.
cv::Mat outside_rows(const SamplingPlan& plan, int y_begin, int y_end);

// The valid-pixel mask of the output (CV_8U, output size): 255 where the
// pixel has a source, 0 elsewhere. After the nominal view's resize, a pixel
// has a source when every warped pixel it blends has one.
cv::Mat output_mask(const SamplingPlan& plan);

// Whether the output pixel has a source, without making the whole mask
// when the output has the map's size. pixel: inside the output.
bool output_has_source(const SamplingPlan& plan, cv::Point pixel);

// map_x, map_y: CV_32F of one size. output_size: the map's size, or (the
// nominal view) the size the resampled image is resized to afterwards, with
// the six-argument tool's bilinear resize. The fixed-point tables are built
// eight pixels at a time with AVX2, sixteen with AVX-512, where the processor
// has them (widest_vectors false keeps to AVX2); the portable path gives the
// same bytes.
SamplingPlan plan_sampling(const cv::Mat& map_x, const cv::Mat& map_y, cv::Size source_size,
                           cv::Size output_size, Interpolation interpolation,
                           bool vector_instructions = true, bool widest_vectors = true);

// One side of a fitted view, from the calibration to the plan, row by row:
// each row of the maps is planned as soon as it is built, so the float maps
// are never kept. The rows are spread over pool's threads, or over threads
// started for this call when there is no pool.
SamplingPlan plan_side(const StereoCalibration& calibration, const ViewFit& fit, Side side,
                       Interpolation interpolation, ThreadPool* pool = nullptr);

// A BandRunner (geometry/rectify_maps.hpp) over this process's processors.
void run_bands_in_parallel(int bands, const std::function<void(int)>& task);

// How many threads share the rows of an image resampled through a map of
// this size by default: one per megapixel, at most `processors`. A VGA
// image's rows (about 1 ms of work on one core) stay in the calling thread,
// where a busy machine cannot keep them waiting for a helper; a 12 MP one's
// are shared by two threads or more.
int threads_for_rows(cv::Size map_size, int processors);

// Resamples source (CV_8U or CV_16U, 1 or 3 channels, of plan.source_size)
// into a new image of plan.output_size and the source's type. A pixel with a
// source is interpolated as cv::remap does with BORDER_REPLICATE (bicubic
// with a = -0.75, Lanczos over 8 x 8), except nearest, which rounds
// floor(u + 0.5); every other pixel takes the fill: fill_8bit (0 .. 255) in
// each channel, times 257 for a 16-bit image. Rows are spread over pool's
// threads, or over threads started for this call when there is no pool;
// none needs to start. threads: how many may share the rows (0:
// threads_for_rows, with the pool's threads or the processors available).
cv::Mat resample(const cv::Mat& source, const SamplingPlan& plan, int fill_8bit, int threads = 0,
                 ThreadPool* pool = nullptr);

// The six-argument tool's final resize: bilinear (cv::resize), the image as
// it is when it already has the size; the same pixels from our own threads
// when the image library cannot start its own.
cv::Mat resize_bilinear(const cv::Mat& image, cv::Size size);

}  // namespace rectify
