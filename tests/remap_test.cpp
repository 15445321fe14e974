// Resampling through a map: each interpolation against cv::remap, the fill
// and the mask, on 8- and 16-bit images of one and three channels; our
// bilinear resize against cv::resize.

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "imaging/bilinear.hpp"
#include "imaging/bilinear_resize.hpp"
#include "imaging/nearest.hpp"
#include "imaging/remap.hpp"
#include "imaging/separable.hpp"
#include "imaging/thread_pool.hpp"

namespace rectify {
namespace {

// `size` bytes that end where an unreadable page begins: a read past them,
// even by an instruction the address sanitizer does not see (a gather),
// stops the test.
class GuardedBytes {
  public:
    explicit GuardedBytes(std::size_t size) {
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        length_ = (size + page - 1) / page * page + page;
        map_ = mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map_ == MAP_FAILED) {
            throw std::bad_alloc();
        }
        std::uint8_t* guard = static_cast<std::uint8_t*>(map_) + length_ - page;
        mprotect(guard, page, PROT_NONE);
        data_ = guard - size;
    }
    ~GuardedBytes() { munmap(map_, length_); }
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;
    std::uint8_t* data() const { return data_; }

  private:
    void* map_ = nullptr;
    std::size_t length_ = 0;
    std::uint8_t* data_ = nullptr;
};

// A rotated, enlarged view of a 61 x 47 source that reaches past every edge,
// plus a row of points on and just beyond the bounds.
void make_map(cv::Size source, cv::Size size, cv::Mat& map_x, cv::Mat& map_y) {
    map_x.create(size, CV_32F);
    map_y.create(size, CV_32F);
    const double angle = 0.2, scale = 0.8;
    for (int y = 0; y < size.height; ++y) {
        for (int x = 0; x < size.width; ++x) {
            const double dx = x - size.width / 2.0, dy = y - size.height / 2.0;
            map_x.at<float>(y, x) = static_cast<float>(
                source.width / 2.0 + scale * (std::cos(angle) * dx - std::sin(angle) * dy));
            map_y.at<float>(y, x) = static_cast<float>(
                source.height / 2.0 + scale * (std::sin(angle) * dx + std::cos(angle) * dy));
        }
    }
    const float w = static_cast<float>(source.width - 1), h = static_cast<float>(source.height - 1);
    const float edges[][2] = {{0, 0},        {w, h},         {-1e-4f, 5},   {w + 1e-3f, 5},
                              {5, -1e-4f},   {5, h + 1e-3f}, {w - 0.5f, 3}, {w - 0.51f, 3},
                              {3, h - 0.5f}, {-0.5f, 3},     {-0.51f, 3},   {NAN, 3}};
    for (int i = 0; i < static_cast<int>(std::size(edges)); ++i) {
        map_x.at<float>(0, i) = edges[i][0];
        map_y.at<float>(0, i) = edges[i][1];
    }
}

TEST(Remap, EveryInterpolationMatchesOpenCvWhereThereIsASourceAndFillsElsewhere) {
    const cv::Size source_size(61, 47), size(90, 70);
    cv::Mat map_x, map_y;
    make_map(source_size, size, map_x, map_y);
    cv::RNG rng(7);
    for (const int type : {CV_8UC1, CV_8UC3, CV_16UC1, CV_16UC3}) {
        cv::Mat source(source_size, type);
        rng.fill(source, cv::RNG::UNIFORM, 0, CV_MAT_DEPTH(type) == CV_8U ? 256 : 65536);
        const double fill = CV_MAT_DEPTH(type) == CV_8U ? 77 : 77 * 257;
        for (const Interpolation interpolation : {Interpolation::nearest, Interpolation::linear,
                                                  Interpolation::cubic, Interpolation::lanczos}) {
            SCOPED_TRACE(std::string(interpolation_name(interpolation)) + " type " +
                         std::to_string(type));
            const SamplingPlan plan = plan_sampling(map_x, map_y, source_size, size, interpolation);
            if (interpolation != Interpolation::nearest) {
                // The fixed-point tables are the image library's, on every path.
                cv::Mat table, fractions;
                cv::convertMaps(map_x, map_y, table, fractions, CV_16SC2, false);
                const SamplingPlan portable =
                    plan_sampling(map_x, map_y, source_size, size, interpolation, false);
                const SamplingPlan avx2 =
                    plan_sampling(map_x, map_y, source_size, size, interpolation, true, false);
                // Their fractions with the no-source bit set where the mask says so.
                cv::Mat flag(size, CV_16U, cv::Scalar(0)), flagged;
                flag.setTo(kNoSource, 255 - output_mask(plan));
                cv::bitwise_or(fractions, flag, flagged);
                for (const SamplingPlan* p : {&plan, &portable, &avx2}) {
                    ASSERT_EQ(cv::norm(p->table, table, cv::NORM_INF), 0.0);
                    ASSERT_EQ(cv::norm(p->fractions, flagged, cv::NORM_INF), 0.0);
                }
            }
            const cv::Mat out = resample(source, plan, 77);
            const cv::Mat mask = output_mask(plan);
            ASSERT_EQ(out.type(), type);
            cv::Mat expected;
            const int flag = interpolation == Interpolation::linear  ? cv::INTER_LINEAR
                             : interpolation == Interpolation::cubic ? cv::INTER_CUBIC
                                                                     : cv::INTER_LANCZOS4;
            if (interpolation != Interpolation::nearest) {
                cv::remap(source, expected, map_x, map_y, flag, cv::BORDER_REPLICATE);
            }
            int sourced = 0;
            for (int y = 0; y < size.height; ++y) {
                for (int x = 0; x < size.width; ++x) {
                    const float u = map_x.at<float>(y, x), v = map_y.at<float>(y, x);
                    bool inside = false;
                    cv::Mat want;
                    if (interpolation == Interpolation::nearest) {
                        // The six-argument tool's rounding; its last column and row are outside.
                        const double su = std::floor(double(u) + 0.5),
                                     sv = std::floor(double(v) + 0.5);
                        inside = su >= 0 && su <= source_size.width - 2 && sv >= 0 &&
                                 sv <= source_size.height - 2;
                        if (inside)
                            want = source(cv::Rect(int(su), int(sv), 1, 1));
                    } else {
                        inside = u >= 0 && u <= source_size.width - 1 && v >= 0 &&
                                 v <= source_size.height - 1;
                        want = expected(cv::Rect(x, y, 1, 1));
                    }
                    const cv::Mat got = out(cv::Rect(x, y, 1, 1));
                    ASSERT_EQ(mask.at<std::uint8_t>(y, x), inside ? 255 : 0) << x << "," << y;
                    if (inside) {
                        ++sourced;
                        ASSERT_LE(cv::norm(got, want, cv::NORM_INF), 1.0) << x << "," << y;
                    } else {
                        ASSERT_EQ(
                            cv::norm(got, cv::Mat(got.size(), got.type(), cv::Scalar::all(fill)),
                                     cv::NORM_INF),
                            0.0)
                            << x << "," << y;
                    }
                }
            }
            EXPECT_GT(sourced, size.area() / 3);
            EXPECT_LT(sourced, size.area() - size.width);
        }
    }
}

// A pool shared by several callers at once runs each one's tasks exactly
// once and returns only when they are done; a task's exception reaches its
// caller, and the pool goes on.
TEST(Remap, ThreadPoolRunsEveryTaskOnceForEveryCaller) {
    ThreadPool pool(3);
    std::vector<std::thread> callers;
    std::vector<int> failures(4, 0);
    for (int caller = 0; caller < 4; ++caller) {
        callers.emplace_back([&, caller] {
            for (int round = 0; round < 50; ++round) {
                const int count = 1 + (round * 7 + caller) % 40;
                std::vector<std::atomic<int>> runs(static_cast<std::size_t>(count));
                pool.run(count, 1 + round % 4, [&](int i) {
                    runs[static_cast<std::size_t>(i)].fetch_add(1);
                });
                for (const auto& r : runs) {
                    failures[static_cast<std::size_t>(caller)] += r.load() != 1;
                }
            }
        });
    }
    for (std::thread& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(failures, std::vector<int>(4, 0));
    std::atomic<int> ran{0};
    EXPECT_THROW(pool.run(20, 3,
                          [&](int i) {
                              ++ran;
                              if (i == 5) {
                                  throw std::runtime_error("task 5");
                              }
                          }),
                 std::runtime_error);
    EXPECT_EQ(ran.load(), 20);
}

// Each kernel on its own, with the widest vectors the processor has, with
// AVX2 only, and the portable way: the same bytes on all three, and within
// a level of cv::remap on the same fixed-point maps (the same bytes for
// nearest and 8-bit linear, whose arithmetic is exactly the library's).
// Random points all over the source and up to two pixels past its edges
// reach every border case of every kernel's vector loads.
TEST(Remap, EveryKernelGivesTheImageLibrarysBytesOnBothPaths) {
    const cv::Size size(203, 70);
    const struct {
        Interpolation interpolation;
        int type;
        double tolerance;
    } kernels[] = {
        {Interpolation::nearest, CV_8UC1, 0},  {Interpolation::nearest, CV_8UC3, 0},
        {Interpolation::nearest, CV_16UC1, 0}, {Interpolation::nearest, CV_16UC3, 0},
        {Interpolation::linear, CV_8UC1, 0},   {Interpolation::linear, CV_8UC3, 0},
        {Interpolation::linear, CV_16UC1, 1},  {Interpolation::linear, CV_16UC3, 1},
        {Interpolation::cubic, CV_8UC1, 1},    {Interpolation::cubic, CV_8UC3, 1},
        {Interpolation::cubic, CV_16UC1, 1},   {Interpolation::cubic, CV_16UC3, 1},
        {Interpolation::lanczos, CV_8UC1, 1},  {Interpolation::lanczos, CV_8UC3, 1},
        {Interpolation::lanczos, CV_16UC1, 1}, {Interpolation::lanczos, CV_16UC3, 1},
    };
    // A source wide enough for several eight-pixel steps and their
    // leftovers; and one narrower than a vector load. Each in a buffer of
    // exactly its size, as an array a caller hands in, right before an
    // unreadable page: a load past the last row's end stops the test.
    for (const cv::Size source_size : {cv::Size(61, 47), cv::Size(5, 7)}) {
        cv::Mat map_x, map_y;
        make_map(source_size, size, map_x, map_y);
        cv::RNG rng(9);
        for (int y = size.height - 20; y < size.height; ++y) {
            for (int x = 0; x < size.width; ++x) {
                map_x.at<float>(y, x) = rng.uniform(-2.0f, source_size.width + 1.0f);
                map_y.at<float>(y, x) = rng.uniform(-2.0f, source_size.height + 1.0f);
            }
        }
        for (const auto& [interpolation, type, tolerance] : kernels) {
            SCOPED_TRACE(std::string(interpolation_name(interpolation)) + " type " +
                         std::to_string(type));
            const GuardedBytes bytes(source_size.area() * CV_ELEM_SIZE(type));
            cv::Mat source(source_size, type, bytes.data());
            rng.fill(source, cv::RNG::UNIFORM, 0, CV_MAT_DEPTH(type) == CV_8U ? 256 : 65536);
            const SamplingPlan plan = plan_sampling(map_x, map_y, source_size, size, interpolation);
            const int flag = interpolation == Interpolation::nearest  ? cv::INTER_NEAREST
                             : interpolation == Interpolation::linear ? cv::INTER_LINEAR
                             : interpolation == Interpolation::cubic  ? cv::INTER_CUBIC
                                                                      : cv::INTER_LANCZOS4;
            cv::Mat expected;
            cv::remap(source, expected, plan.table, plan.fractions, flag, cv::BORDER_REPLICATE);
            const cv::Mat outside = outside_rows(plan, 0, size.height);
            expected.setTo(cv::Scalar::all(0), outside);
            // The widest vectors, AVX2 only, and the portable way.
            cv::Mat outs[3];
            for (const int path : {0, 1, 2}) {
                const bool vector_instructions = path < 2, widest = path == 0;
                cv::Mat& out = outs[path];
                out = cv::Mat(size, type, cv::Scalar::all(0));
                if (interpolation == Interpolation::nearest) {
                    nearest_rows(source, plan.table, out, 0, size.height, vector_instructions);
                } else if (type == CV_8UC1 && interpolation == Interpolation::linear) {
                    bilinear_grey_rows(source, plan.table, plan.fractions, outside, out, 0,
                                       size.height, vector_instructions, widest);
                } else if (interpolation == Interpolation::linear) {
                    bilinear_rows(source, plan.table, plan.fractions, outside, out, 0,
                                  size.height, vector_instructions);
                } else {
                    separable_rows(source, plan.table, plan.fractions, outside, out, 0,
                                   size.height, interpolation == Interpolation::cubic ? 4 : 8,
                                   vector_instructions, widest);
                }
                out.setTo(cv::Scalar::all(0), outside);  // left for the caller to fill
                EXPECT_LE(cv::norm(out, expected, cv::NORM_INF), tolerance) << path;
            }
            EXPECT_EQ(cv::norm(outs[0], outs[2], cv::NORM_INF), 0.0);
            EXPECT_EQ(cv::norm(outs[1], outs[2], cv::NORM_INF), 0.0);
            if (interpolation == Interpolation::nearest) {
                // A table of the caller's own may name the last pixels,
                // which a plan's never does: every pixel from the last one
                // back, in one row, gives the source turned half round,
                // without a read past its end.
                const int area = source_size.area();
                cv::Mat every(1, area, CV_16SC2), turned;
                for (int i = 0; i < area; ++i) {
                    const int n = area - 1 - i;
                    every.at<cv::Vec2s>(0, i) = cv::Vec2s(static_cast<short>(n % source_size.width),
                                                          static_cast<short>(n / source_size.width));
                }
                cv::Mat copy(1, area, type);
                nearest_rows(source, every, copy, 0, 1);
                cv::flip(source, turned, -1);
                EXPECT_EQ(cv::norm(copy, turned.reshape(0, 1), cv::NORM_INF), 0.0);
            }
        }
    }
}

TEST(Remap, OurBilinearResizeGivesTheImageLibrarysBytes) {
    // Up and down by odd factors, an exact halving (a 2 x 2 mean there),
    // sources one pixel wide or high, and enough rows for several bands.
    const struct {
        cv::Size from, to;
    } sizes[] = {{{61, 47}, {104, 80}}, {{61, 47}, {23, 17}}, {{62, 48}, {31, 24}},
                 {{1, 9}, {5, 7}},      {{40, 1}, {1, 3}},    {{300, 200}, {517, 341}}};
    cv::RNG rng(13);
    for (const int type : {CV_8UC1, CV_8UC3, CV_16UC1, CV_16UC3}) {
        for (const auto& [from, to] : sizes) {
            cv::Mat source(from, type);
            rng.fill(source, cv::RNG::UNIFORM, 0, CV_MAT_DEPTH(type) == CV_8U ? 256 : 65536);
            cv::Mat expected;
            cv::resize(source, expected, to, 0, 0, cv::INTER_LINEAR);
            const cv::Mat out = resize_inter_linear(source, to);
            ASSERT_EQ(out.type(), type);
            ASSERT_EQ(out.size(), to);
            EXPECT_EQ(cv::norm(out, expected, cv::NORM_INF), 0.0)
                << "type " << type << ", " << from << " to " << to;
        }
    }
}

}  // namespace
}  // namespace rectify
