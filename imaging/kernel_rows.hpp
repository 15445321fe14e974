#pragma once
// What the resampling kernels share: whether the processor runs their AVX2
// (or AVX-512) paths, the dispatch on an image's sample type and channels,
// and the walk over a band's rows of the fixed-point tables.

#include <cstdint>
#include <type_traits>

#include <opencv2/core.hpp>

#if defined(__x86_64__) || defined(__i386__)
#define RECTIFY_KERNELS_X86 1
#endif

namespace rectify {

#ifdef RECTIFY_KERNELS_X86
// Whether this processor runs the kernels' AVX2 paths (chosen at run time).
inline bool processor_has_avx2() {
    return __builtin_cpu_supports("avx2");
}

// Whether it also runs their AVX-512 paths (F, BW and VL).
inline bool processor_has_avx512bw() {
    return processor_has_avx2() && __builtin_cpu_supports("avx512f") &&
           __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
}
#endif

// Calls f(T{}, std::integral_constant<int, C>{}) with the sample type T
// (std::uint8_t or std::uint16_t) and the channels C (1 or 3) of an image
// type; false, without calling f, for any other type.
template <typename F>
bool with_sample_type(int type, F&& f) {
    switch (type) {
        case CV_8UC1: f(std::uint8_t{}, std::integral_constant<int, 1>{}); return true;
        case CV_8UC3: f(std::uint8_t{}, std::integral_constant<int, 3>{}); return true;
        case CV_16UC1: f(std::uint16_t{}, std::integral_constant<int, 1>{}); return true;
        case CV_16UC3: f(std::uint16_t{}, std::integral_constant<int, 3>{}); return true;
        default: return false;
    }
}

// Calls row(xy, fraction, outside, out) for rows y_begin .. y_end - 1: the
// table's, the fractions', the outside flags' and the output's row (of
// samples T).
template <typename T, typename Row>
void for_each_table_row(const cv::Mat& table, const cv::Mat& fractions, const cv::Mat& outside,
                        cv::Mat& output, int y_begin, int y_end, Row&& row) {
    for (int y = y_begin; y < y_end; ++y) {
        row(table.ptr<cv::Vec2s>(y), fractions.ptr<std::uint16_t>(y),
            outside.ptr<std::uint8_t>(y), output.ptr<T>(y));
    }
}

}  // namespace rectify
