#include "imaging/bilinear_resize.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <utility>
#include <vector>

#include "imaging/parallel.hpp"

namespace rectify {
namespace {

// 8-bit images: weights in 1/2048 steps.
constexpr int kWeightOne = 1 << 11;

// Where the outputs along one axis read, and with what weights.
template <typename Weight>
struct Taps {
    std::vector<int> first;       // the first of the two source pixels
    std::vector<Weight> weights;  // two per output
    int blended_end = 0;          // columns from here on take their first pixel alone
};

// Rounded half to even, as the image library rounds.
template <typename Weight>
Weight to_weight(float w) {
    if constexpr (std::is_same_v<Weight, short>) {
        return cv::saturate_cast<short>(w * kWeightOne);
    } else {
        return w;
    }
}

// Columns that fall before the first pixel read it alone, and so do columns
// from the last pixel on; rows keep their weights and are clamped into the
// image when read.
template <typename Weight>
Taps<Weight> make_taps(int source, int output, bool columns) {
    Taps<Weight> taps;
    taps.first.resize(static_cast<size_t>(output));
    taps.weights.resize(2 * static_cast<size_t>(output));
    taps.blended_end = output;
    const double scale = 1.0 / (static_cast<double>(output) / source);
    for (int i = 0; i < output; ++i) {
        float f = static_cast<float>((i + 0.5) * scale - 0.5);
        int s = cvFloor(f);
        f -= static_cast<float>(s);
        if (columns && s < 0) {
            s = 0;
            f = 0.0f;
        }
        if (columns && s >= source - 1) {
            taps.blended_end = std::min(taps.blended_end, i);
            s = source - 1;
            f = 0.0f;
        }
        taps.first[static_cast<size_t>(i)] = s;
        taps.weights[2 * static_cast<size_t>(i)] = to_weight<Weight>(1.0f - f);
        taps.weights[2 * static_cast<size_t>(i) + 1] = to_weight<Weight>(f);
    }
    return taps;
}

// One source row through the column taps: 32-bit integers for 8-bit images
// (weights times 2048), floats for 16-bit ones.
template <typename T, typename Sum, typename Weight, int channels>
void blend_columns(const T* in, const Taps<Weight>& columns, Sum* out) {
    const Sum one = std::is_same_v<Weight, short> ? kWeightOne : 1;
    // Locals, not the taps' members, which writes through out might alias.
    const int* first = columns.first.data();
    const Weight* weights = columns.weights.data();
    const int blended_end = columns.blended_end;
    const int count = static_cast<int>(columns.first.size());
    int x = 0;
    for (; x < blended_end; ++x, out += channels) {
        const T* pixel = in + first[x] * channels;
        const Sum w0 = weights[2 * x], w1 = weights[2 * x + 1];
        for (int c = 0; c < channels; ++c) {
            out[c] = pixel[c] * w0 + pixel[c + channels] * w1;
        }
    }
    for (; x < count; ++x, out += channels) {
        const T* pixel = in + first[x] * channels;
        for (int c = 0; c < channels; ++c) {
            out[c] = static_cast<Sum>(pixel[c] * one);
        }
    }
}

// 8-bit rows as the image library's vector loop does them (its scalar tail
// copies it): each horizontal sum shifted right by 4 and times its weight,
// the products' high 16 bits added, then a rounding shift by 2. Nothing
// saturates: a sum is at most 255 * 2049, which fits 16 bits once shifted,
// and the result is at most 255.
void blend_rows(const int* top, const int* bottom, const short* beta, std::uint8_t* out,
                int width) {
    const std::int16_t b0 = beta[0], b1 = beta[1];
    for (int x = 0; x < width; ++x) {
        const auto a = static_cast<std::int16_t>(top[x] >> 4);
        const auto c = static_cast<std::int16_t>(bottom[x] >> 4);
        const auto upper = static_cast<std::int16_t>(a * b0 >> 16);
        const auto lower = static_cast<std::int16_t>(c * b1 >> 16);
        out[x] = static_cast<std::uint8_t>((upper + lower + 2) >> 2);
    }
}

void blend_rows(const float* top, const float* bottom, const float* beta, std::uint16_t* out,
                int width) {
    const float b0 = beta[0], b1 = beta[1];
    for (int x = 0; x < width; ++x) {
        out[x] = cv::saturate_cast<std::uint16_t>(top[x] * b0 + bottom[x] * b1);
    }
}

// Output rows y_begin .. y_end - 1. Each source row goes through the column
// taps once for as many output rows in a row as read it.
template <typename T, typename Sum, typename Weight, int channels>
void resize_rows(const cv::Mat& image, const Taps<Weight>& columns, const Taps<Weight>& rows,
                 cv::Mat& output, int y_begin, int y_end) {
    const int width = output.cols * channels;
    std::vector<Sum> buffer[2] = {std::vector<Sum>(static_cast<size_t>(width)),
                                  std::vector<Sum>(static_cast<size_t>(width))};
    int held[2] = {-1, -1};  // the source row in each buffer
    const int last = image.rows - 1;
    for (int y = y_begin; y < y_end; ++y) {
        const int first = rows.first[static_cast<size_t>(y)];
        const int wanted[2] = {std::clamp(first, 0, last), std::clamp(first + 1, 0, last)};
        if (held[1] == wanted[0]) {
            std::swap(buffer[0], buffer[1]);
            std::swap(held[0], held[1]);
        }
        for (int k = 0; k < 2; ++k) {
            if (held[k] != wanted[k]) {
                blend_columns<T, Sum, Weight, channels>(image.ptr<T>(wanted[k]), columns,
                                                        buffer[k].data());
                held[k] = wanted[k];
            }
        }
        blend_rows(buffer[0].data(), buffer[1].data(), &rows.weights[2 * static_cast<size_t>(y)],
                   output.ptr<T>(y), width);
    }
}

// An exact halving both ways: the mean of each 2 x 2 block, rounded half up.
template <typename T, int channels>
void halve_rows(const cv::Mat& image, cv::Mat& output, int y_begin, int y_end) {
    const int width = output.cols * channels;
    for (int y = y_begin; y < y_end; ++y) {
        const T* upper = image.ptr<T>(2 * y);
        const T* lower = image.ptr<T>(2 * y + 1);
        T* out = output.ptr<T>(y);
        for (int x = 0; x < width; x += channels) {
            for (int c = 0; c < channels; ++c) {
                const int i = 2 * x + c;
                out[x + c] = static_cast<T>(
                    (upper[i] + upper[i + channels] + lower[i] + lower[i + channels] + 2) >> 2);
            }
        }
    }
}

// Rows in bands of about 2^16 values over up to `threads` threads.
void for_each_band(const cv::Mat& output, int threads, const std::function<void(int, int)>& rows) {
    const int band_rows = std::max(1, (1 << 16) / (output.cols * output.channels()));
    const int bands = (output.rows + band_rows - 1) / band_rows;
    const auto band = [&](int b) {
        rows(b * band_rows, std::min(output.rows, (b + 1) * band_rows));
    };
    if (bands == 1 || threads == 1) {
        for (int b = 0; b < bands; ++b) {
            band(b);
        }
        return;
    }
    run_in_parallel(bands, threads > 0 ? threads : available_processors(), band);
}

// The image library takes a resize to exactly half the size both ways as a
// 2 x 2 mean, which rounds differently.
bool exact_halving(cv::Size from, cv::Size to) {
    const auto halves = [](int source, int output) {
        const double scale = 1.0 / (static_cast<double>(output) / source);
        return cvRound(scale) == 2 && std::abs(scale - 2.0) < DBL_EPSILON;
    };
    return halves(from.width, to.width) && halves(from.height, to.height);
}

template <typename T, typename Sum, typename Weight>
void resize_into(const cv::Mat& image, cv::Mat& output, int threads) {
    const bool grey = image.channels() == 1;
    if (exact_halving(image.size(), output.size())) {
        for_each_band(output, threads, [&](int y_begin, int y_end) {
            grey ? halve_rows<T, 1>(image, output, y_begin, y_end)
                 : halve_rows<T, 3>(image, output, y_begin, y_end);
        });
        return;
    }
    const Taps<Weight> columns = make_taps<Weight>(image.cols, output.cols, true);
    const Taps<Weight> rows = make_taps<Weight>(image.rows, output.rows, false);
    for_each_band(output, threads, [&](int y_begin, int y_end) {
        grey ? resize_rows<T, Sum, Weight, 1>(image, columns, rows, output, y_begin, y_end)
             : resize_rows<T, Sum, Weight, 3>(image, columns, rows, output, y_begin, y_end);
    });
}

}  // namespace

cv::Mat resize_inter_linear(const cv::Mat& image, cv::Size size, int threads) {
    CV_Assert((image.depth() == CV_8U || image.depth() == CV_16U) &&
              (image.channels() == 1 || image.channels() == 3) && !image.empty() &&
              size.width > 0 && size.height > 0);
    if (image.size() == size) {
        return image.clone();
    }
    cv::Mat output(size, image.type());
    if (image.depth() == CV_8U) {
        resize_into<std::uint8_t, int, short>(image, output, threads);
    } else {
        resize_into<std::uint16_t, float, float>(image, output, threads);
    }
    return output;
}

}  // namespace rectify
