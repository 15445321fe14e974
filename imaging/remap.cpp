#include "imaging/remap.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "imaging/bilinear.hpp"
#include "imaging/bilinear_resize.hpp"
#include "imaging/huge_page_allocator.hpp"
#include "imaging/nearest.hpp"
#include "imaging/parallel.hpp"
#include "imaging/plan_row_vector.hpp"
#include "imaging/separable.hpp"

namespace rectify {
namespace {

// The nearest rule's index along one axis, or -1: floor(c + 0.5) in double,
// usable from 0 to size - 2.
int nearest_index(float c, int size) {
    const double rounded = std::floor(static_cast<double>(c) + 0.5);
    if (!(rounded >= 0.0 && rounded < static_cast<double>(size) - 1.0)) {
        return -1;
    }
    return static_cast<int>(rounded);
}

// Rows in bands of at most 2^16 pixels, on up to `threads` threads (at
// least 1): pool's, or threads started for this call. Below about
// 1.5 * 2^16 pixels cv::remap runs its rows in the calling thread, so the
// image library starts no threads of its own for these bands, whoever calls
// (with one thread the bands simply run in turn).
void for_each_band(cv::Size size, int threads, ThreadPool* pool,
                   const std::function<void(int, int)>& rows) {
    const int band_rows = std::max(1, (1 << 16) / std::max(size.width, 1));
    const int bands = (size.height + band_rows - 1) / band_rows;
    const auto band = [&](int b) {
        rows(b * band_rows, std::min(size.height, (b + 1) * band_rows));
    };
    if (bands <= 1 || threads <= 1) {
        for (int b = 0; b < bands; ++b) {
            band(b);
        }
    } else if (pool) {
        pool->run(bands, threads, band);
    } else {
        run_in_parallel(bands, threads, band);
    }
}

// The threads that may share the rows: pool's, or the processors'.
int thread_limit(const ThreadPool* pool) {
    return pool ? pool->threads() : available_processors();
}

// cv::convertMaps' fixed-point entries of pixels begin .. end - 1, the
// no-source bit set where the pixel has no source; returns how many have one.
long long fixed_point(const float* u, const float* v, int begin, int end, cv::Size source,
                      cv::Vec2s* table, std::uint16_t* fractions) {
    long long sourced = 0;
    for (int x = begin; x < end; ++x) {
        const int ix = cvRound(u[x] * 32.0f), iy = cvRound(v[x] * 32.0f);
        const bool inside = has_source(u[x], v[x], source, Interpolation::linear);
        table[x] = cv::Vec2s(cv::saturate_cast<short>(ix >> 5), cv::saturate_cast<short>(iy >> 5));
        fractions[x] = static_cast<std::uint16_t>((iy & 31) * 32 + (ix & 31) +
                                                  (inside ? 0 : kNoSource));
        sourced += inside;
    }
    return sourced;
}

// The nearest rule's source pixels of one row, (-1, -1) where there is
// none; returns how many have one.
template <typename Index>
long long nearest_row(const float* u, const float* v, int width, cv::Size source, Index* index) {
    long long sourced = 0;
    for (int x = 0; x < width; ++x) {
        const bool inside = has_source(u[x], v[x], source, Interpolation::nearest);
        index[x] = inside ? Index(nearest_index(u[x], source.width),
                                  nearest_index(v[x], source.height))
                          : Index(-1, -1);
        sourced += inside;
    }
    return sourced;
}

// Which vector instructions build a plan's rows.
enum class VectorPath { none, avx2, avx512 };

VectorPath vector_path(bool vector_instructions, bool widest_vectors) {
    if (!vector_instructions || !plan_row_avx2_available()) {
        return VectorPath::none;
    }
    return widest_vectors && plan_row_avx512_available() ? VectorPath::avx512 : VectorPath::avx2;
}

// One row of a plan from the maps' row (u, v); returns how many of its
// pixels have a source.
long long plan_row(SamplingPlan& plan, int y, const float* u, const float* v, VectorPath path) {
    const int width = plan.map_size.width;
    const cv::Size source = plan.source_size;
    if (plan.interpolation == Interpolation::nearest) {
        return plan.table.type() == CV_16SC2
                   ? nearest_row(u, v, width, source, plan.table.ptr<cv::Vec2s>(y))
                   : nearest_row(u, v, width, source, plan.table.ptr<cv::Vec2i>(y));
    }
    auto* table = plan.table.ptr<cv::Vec2s>(y);
    auto* fractions = plan.fractions.ptr<std::uint16_t>(y);
    const float right = static_cast<float>(source.width - 1),
                bottom = static_cast<float>(source.height - 1);
    long long sourced = 0;
    int done = 0;
    if (path == VectorPath::avx512) {
        done = plan_row_avx512(u, v, width, right, bottom, kNoSource, table, fractions, sourced);
    }
    if (path != VectorPath::none) {
        // AVX2 takes what is left of whole steps of eight.
        done += plan_row_avx2(u + done, v + done, width - done, right, bottom, kNoSource,
                              table + done, fractions + done, sourced);
    }
    return sourced + fixed_point(u, v, done, width, source, table, fractions);
}

// An empty plan of these sizes, its tables allocated.
SamplingPlan empty_plan(cv::Size map_size, cv::Size source_size, cv::Size output_size,
                        Interpolation interpolation) {
    const bool fixed_point_reach = std::max(source_size.width, source_size.height) <=
                                   kMaxFixedPointSide;
    CV_Assert(interpolation == Interpolation::nearest || fixed_point_reach);
    // Tables of tens of megabytes, written once: backed by huge pages where
    // the system allows, they take a fraction of the page faults. Never
    // destroyed, so plans that outlive main are still released through it.
    static const HugePageAllocator* const allocator = new HugePageAllocator;
    SamplingPlan plan;
    for (cv::Mat* m : {&plan.table, &plan.fractions}) {
        m->allocator = const_cast<HugePageAllocator*>(allocator);
    }
    plan.interpolation = interpolation;
    plan.source_size = source_size;
    plan.map_size = map_size;
    plan.output_size = output_size;
    if (interpolation == Interpolation::nearest) {
        plan.table.create(map_size, fixed_point_reach ? CV_16SC2 : CV_32SC2);
    } else {
        plan.table.create(map_size, CV_16SC2);
        plan.fractions.create(map_size, CV_16UC1);
    }
    return plan;
}

// Plans every row, row(y, u, v) giving the maps' rows, on up to `threads`.
void plan_rows(SamplingPlan& plan, int threads, ThreadPool* pool, VectorPath vector,
               const std::function<void(int, const float*&, const float*&, float*, float*)>& row) {
    std::atomic<long long> sourced{0};
    for_each_band(plan.map_size, threads, pool, [&](int y_begin, int y_end) {
        std::vector<float> xs(static_cast<std::size_t>(plan.map_size.width)), ys(xs.size());
        long long band = 0;
        for (int y = y_begin; y < y_end; ++y) {
            const float *u = nullptr, *v = nullptr;
            row(y, u, v, xs.data(), ys.data());
            band += plan_row(plan, y, u, v, vector);
        }
        sourced += band;
    });
    plan.sourced = sourced;
    plan.fills = plan.sourced < static_cast<long long>(plan.map_size.area());
}

// Whether map pixel x of a row has no source.
template <typename Index>
void nearest_outside(const Index* index, int width, std::uint8_t* outside) {
    for (int x = 0; x < width; ++x) {
        outside[x] = index[x][0] < 0 ? 255 : 0;
    }
}

}  // namespace

const char* interpolation_name(Interpolation interpolation) {
    switch (interpolation) {
        case Interpolation::nearest:
            return "nearest";
        case Interpolation::cubic:
            return "cubic";
        case Interpolation::lanczos:
            return "lanczos";
        default:
            return "linear";
    }
}

bool has_source(float u, float v, cv::Size source_size, Interpolation interpolation) {
    if (interpolation == Interpolation::nearest) {
        return nearest_index(u, source_size.width) >= 0 &&
               nearest_index(v, source_size.height) >= 0;
    }
    return u >= 0.0f && u <= static_cast<float>(source_size.width - 1) && v >= 0.0f &&
           v <= static_cast<float>(source_size.height - 1);
}

cv::Mat outside_rows(const SamplingPlan& plan, int y_begin, int y_end) {
    cv::Mat outside(y_end - y_begin, plan.map_size.width, CV_8U);
    const int width = plan.map_size.width;
    for (int y = y_begin; y < y_end; ++y) {
        std::uint8_t* out = outside.ptr<std::uint8_t>(y - y_begin);
        if (plan.interpolation != Interpolation::nearest) {
            const std::uint16_t* fraction = plan.fractions.ptr<std::uint16_t>(y);
            for (int x = 0; x < width; ++x) {
                out[x] = (fraction[x] & kNoSource) ? 255 : 0;
            }
        } else if (plan.table.type() == CV_16SC2) {
            nearest_outside(plan.table.ptr<cv::Vec2s>(y), width, out);
        } else {
            nearest_outside(plan.table.ptr<cv::Vec2i>(y), width, out);
        }
    }
    return outside;
}

cv::Mat output_mask(const SamplingPlan& plan) {
    cv::Mat mask = outside_rows(plan, 0, plan.map_size.height);
    cv::bitwise_not(mask, mask);
    if (plan.output_size != plan.map_size) {
        // After the resize, a pixel has a source when every warped pixel it
        // blends has one.
        mask = resize_bilinear(mask, plan.output_size);
        cv::compare(mask, 255, mask, cv::CMP_EQ);
    }
    return mask;
}

bool output_has_source(const SamplingPlan& plan, cv::Point pixel) {
    if (plan.output_size != plan.map_size) {
        return output_mask(plan).at<std::uint8_t>(pixel) != 0;
    }
    if (plan.interpolation != Interpolation::nearest) {
        return !(plan.fractions.at<std::uint16_t>(pixel) & kNoSource);
    }
    return plan.table.type() == CV_16SC2 ? plan.table.at<cv::Vec2s>(pixel)[0] >= 0
                                         : plan.table.at<cv::Vec2i>(pixel)[0] >= 0;
}

SamplingPlan plan_sampling(const cv::Mat& map_x, const cv::Mat& map_y, cv::Size source_size,
                           cv::Size output_size, Interpolation interpolation,
                           bool vector_instructions, bool widest_vectors) {
    CV_Assert(map_x.type() == CV_32F && map_y.type() == CV_32F && map_x.size() == map_y.size());
    SamplingPlan plan = empty_plan(map_x.size(), source_size, output_size, interpolation);
    plan_rows(plan, threads_for_rows(plan.map_size, available_processors()), nullptr,
              vector_path(vector_instructions, widest_vectors),
              [&](int y, const float*& u, const float*& v, float*, float*) {
                  u = map_x.ptr<float>(y);
                  v = map_y.ptr<float>(y);
              });
    return plan;
}

void run_bands_in_parallel(int bands, const std::function<void(int)>& task) {
    run_in_parallel(bands, available_processors(), task);
}

int threads_for_rows(cv::Size map_size, int processors) {
    const long long pixels = static_cast<long long>(map_size.width) * map_size.height;
    return static_cast<int>(std::clamp<long long>(pixels >> 20, 1, std::max(processors, 1)));
}

SamplingPlan plan_side(const StereoCalibration& calibration, const ViewFit& fit, Side side,
                       Interpolation interpolation, ThreadPool* pool) {
    const SourceRows rows(calibration, fit, side);
    SamplingPlan plan = empty_plan(fit.map_size, fit.source_size, fit.output_size, interpolation);
    // Building a map costs tens of times what resampling through it does:
    // every thread there is takes part, whatever the size.
    plan_rows(plan, thread_limit(pool), pool, vector_path(true, true),
              [&](int y, const float*& u, const float*& v, float* xs, float* ys) {
                  rows(y, xs, ys);
                  u = xs;
                  v = ys;
              });
    return plan;
}

cv::Mat resample(const cv::Mat& source, const SamplingPlan& plan, int fill_8bit, int threads,
                 ThreadPool* pool) {
    CV_Assert(source.size() == plan.source_size);
    CV_Assert((source.depth() == CV_8U || source.depth() == CV_16U) &&
              (source.channels() == 1 || source.channels() == 3));
    const double fill = source.depth() == CV_16U ? fill_8bit * 257.0 : fill_8bit;
    cv::Mat warped(plan.map_size, source.type());
    if (threads <= 0) {
        threads = threads_for_rows(plan.map_size, thread_limit(pool));
    }
    for_each_band(plan.map_size, std::min(threads, thread_limit(pool)), pool,
                  [&](int y_begin, int y_end) {
        cv::Mat band = warped.rowRange(y_begin, y_end);
        const cv::Mat outside = outside_rows(plan, y_begin, y_end);
        const cv::Mat table = plan.table.rowRange(y_begin, y_end);
        const int rows = y_end - y_begin;
        if (plan.interpolation == Interpolation::nearest) {
            nearest_rows(source, table, band, 0, rows);
        } else {
            const cv::Mat fractions = plan.fractions.rowRange(y_begin, y_end);
            if (plan.interpolation == Interpolation::linear) {
                bilinear_rows(source, table, fractions, outside, band, 0, rows);
            } else {
                separable_rows(source, table, fractions, outside, band, 0, rows,
                               plan.interpolation == Interpolation::lanczos ? 8 : 4);
            }
        }
        if (plan.fills) {
            band.setTo(cv::Scalar::all(fill), outside);
        }
    });
    return resize_bilinear(warped, plan.output_size);
}

cv::Mat resize_bilinear(const cv::Mat& image, cv::Size size) {
    if (image.size() == size) {
        return image;  // a bilinear resize to the same size copies every pixel
    }
    cv::Mat output;
    try {
        cv::resize(image, output, size, 0, 0, cv::INTER_LINEAR);
    } catch (const std::runtime_error&) {
        // The image library could not start its worker threads: the same
        // arithmetic on threads of our own, none of which needs to start,
        // gives the same pixels.
        output = resize_inter_linear(image, size);
    }
    return output;
}

}  // namespace rectify
