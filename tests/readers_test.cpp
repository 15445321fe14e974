// Calibration readers: layouts, number syntax, and every way a file can be bad.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <random>

#include "calibration/readers.hpp"
#include "calibration/small_file.hpp"
#include "geometry/matrix.hpp"
#include "test_support.hpp"

namespace rectify {
namespace {

using testing::ScratchDir;
using testing::write_file;

// Square float matrices set to one value; the tests fill them with 42 so that countNonZero(M !=
// 42) == 0 proves a failed read wrote nothing.
cv::Mat filled(int n, float value) {
    return cv::Mat(n, n, CV_32F, cv::Scalar(value));
}

TEST(Readers, LayoutDoesNotMatterOnlyTheOrder) {
    ScratchDir dir;
    CollectingReporter reporter;
    cv::Mat a = filled(3, 0), b = filled(3, 0), c = filled(3, 0);
    ASSERT_EQ(
        read_intrinsics_file(write_file(dir.file("rows"), "1 2 3\n4 5 6\n7 8 9\n"), a, reporter),
        ReadStatus::ok);
    // A byte-order mark, as some editors write, is not part of the numbers.
    ASSERT_EQ(read_intrinsics_file(write_file(dir.file("line"), "\xEF\xBB\xBF" "1 2 3 4 5 6 7 8 9"),
                                   b, reporter),
              ReadStatus::ok);
    // Tabs, blank lines and CRLF endings separate numbers like spaces; only the first nine numbers
    // are taken, so the trailing "10 11 garbage" is never looked at.
    ASSERT_EQ(read_intrinsics_file(
                  write_file(dir.file("ragged"), "  1\t2\n\n3 4\r\n5 6 7\n8\n9 10 11 garbage"), c,
                  reporter),
              ReadStatus::ok);
    for (int i = 0; i < 9; ++i) {
        // Row-major: i = 4 is row 1, column 1, which must hold 5.
        EXPECT_EQ(get(a, i / 3, i % 3), i + 1);
        EXPECT_EQ(get(b, i / 3, i % 3), i + 1);
        EXPECT_EQ(get(c, i / 3, i % 3), i + 1);
    }
    // None of the three reads reported anything.
    EXPECT_EQ(reporter.text(), "");
}

TEST(Readers, TransformationStoresAllSixteenNumbersAndTheSyntaxOfDecimals) {
    ScratchDir dir;
    CollectingReporter reporter;
    cv::Mat T = filled(4, 0);
    // Exponents with either case and sign, explicit plus signs, a leading decimal point, and
    // hexadecimal (0x10 is 16); text after the sixteenth number is never read.
    const std::string text =
        "1e0 -2 +3 .5\n"
        "-1.5E+2 6e-1 0x10 8\n"
        "9 10 11 12\n"
        "13 14 15 16.25 and then some text that is never read";
    ASSERT_EQ(read_transformation_file(write_file(dir.file("T.txt"), text), T, reporter),
              ReadStatus::ok);
    // The element 0.6f and the cast in the comparison below allow for the matrix being CV_32F, so
    // each expected value is rounded through float, as 0.6 is not exact there.
    const double expected[16] = {1, -2, 3,  0.5, -150, 0.6f, 16, 8,
                                 9, 10, 11, 12,  13,   14,   15, 16.25};
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(get(T, i / 4, i % 4), static_cast<double>(static_cast<float>(expected[i])))
            << "element " << i;
    }
}

TEST(Readers, MissingFileIsCannotOpenAndLeavesTheMatrix) {
    ScratchDir dir;
    CollectingReporter reporter;
    cv::Mat K = filled(3, 42);
    const std::string path = dir.file("absent.txt");
    EXPECT_EQ(read_intrinsics_file(path, K, reporter), ReadStatus::cannot_open);
    EXPECT_EQ(reporter.text(), "Cannot open file " + path + ".\n");
    EXPECT_EQ(cv::countNonZero(K != 42), 0);

    CollectingReporter folder_reporter;
    // A folder opens for no one and gives the same status and message; K is replaced inline by a 4
    // x 4 sentinel matrix.
    EXPECT_EQ(read_transformation_file(dir.path().string(), K = filled(4, 42), folder_reporter),
              ReadStatus::cannot_open);
    EXPECT_EQ(folder_reporter.text(), "Cannot open file " + dir.path().string() + ".\n");
}

TEST(Readers, UnreadableFileIsCannotOpen) {
    // Root bypasses file permissions, so the chmod below would not make the file unreadable.
    if (geteuid() == 0) {
        GTEST_SKIP() << "permissions do not stop root from reading; the folder case above "
                        "covers a path that opens for nobody";
    }
    ScratchDir dir;
    const std::string path = write_file(dir.file("K.txt"), "1 0 0 0 1 0 0 0 1");
    // Mode 0 takes every permission away.
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    CollectingReporter reporter;
    cv::Mat K = filled(3, 42);
    EXPECT_EQ(read_intrinsics_file(path, K, reporter), ReadStatus::cannot_open);
    EXPECT_EQ(reporter.text(), "Cannot open file " + path + ".\n");
}

TEST(Readers, BadContentIsOneLineAndLeavesTheMatrix) {
    ScratchDir dir;
    struct Case {
        const char* content;
        const char* message;  // after "Cannot read file <path>: "
    };
    // Entries are counted from 1. "1abc" splits into the number 1 and entry 2 "abc". Partial BOM
    // bytes are shown escaped. A lone "-" counts as a missing number. 1e39 is finite as a double
    // but beyond float's range, so it is rejected along with nan and inf.
    const Case cases[] = {
        {"", "expected 9 numbers.\n"},
        {"1 2 3\n4 5 6\n7 8", "expected 9 numbers.\n"},
        {"1 2 3\n4 five 6\n7 8 9", "entry 5 (\"five\") is not a number.\n"},
        {"1abc 2 3 4 5 6 7 8 9", "entry 2 (\"abc\") is not a number.\n"},
        {"\xEF\xBB 1 2 3 4 5 6 7 8 9", "entry 1 (\"\\xEF\\xBB\") is not a number.\n"},
        {"1 2 3 4 5 6 7 8 -", "expected 9 numbers.\n"},
        {"1 2 3 4 nan 6 7 8 9", "number 5 is not a finite float.\n"},
        {"1 2 3 4 5 6 7 8 -inf", "number 9 is not a finite float.\n"},
        {"1e39 2 3 4 5 6 7 8 9", "number 1 is not a finite float.\n"},
        {"1e999 2 3 4 5 6 7 8 9", "number 1 is not a finite float.\n"},
    };
    for (const Case& c : cases) {
        const std::string path = write_file(dir.file("K.txt"), c.content);
        CollectingReporter reporter;
        cv::Mat K = filled(3, 42);
        EXPECT_EQ(read_intrinsics_file(path, K, reporter), ReadStatus::bad_content) << c.content;
        EXPECT_EQ(reporter.text(), "Cannot read file " + path + ": " + c.message) << c.content;
        EXPECT_EQ(cv::countNonZero(K != 42), 0) << c.content;
    }
    CollectingReporter reporter;
    cv::Mat T = filled(4, 42);
    // Only fifteen numbers, one short of a transformation.
    const std::string path = write_file(dir.file("T.txt"), "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0");
    EXPECT_EQ(read_transformation_file(path, T, reporter), ReadStatus::bad_content);
    EXPECT_EQ(reporter.text(), "Cannot read file " + path + ": expected 16 numbers.\n");
}

TEST(Readers, FifoWithNoWriterReadsAsEmptyInsteadOfBlocking) {
    ScratchDir dir;
    const std::string path = dir.file("K.txt");
    // A FIFO with no writer: the read must not wait for one, and the empty content fails on the
    // count.
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    CollectingReporter reporter;
    cv::Mat K = filled(3, 42);
    EXPECT_EQ(read_intrinsics_file(path, K, reporter), ReadStatus::bad_content);
    EXPECT_EQ(reporter.text(), "Cannot read file " + path + ": expected 9 numbers.\n");
}

// Thousands of generated files, random and almost-right: each is either read
// with every element finite, or rejected with the matrix untouched.
TEST(Readers, FuzzedFilesAreReadCompletelyOrRejected) {
    ScratchDir dir;
    const std::string path = dir.file("fuzz.txt");
    // Valid numbers in many syntaxes, values outside float, near-numbers, separators, stray bytes
    // and an empty token.
    const std::vector<std::string> tokens = {"1",
                                             "-2.5",
                                             "+3e2",
                                             "4E-3",
                                             ".5",
                                             "5.",
                                             "0x1p3",
                                             "nan",
                                             "inf",
                                             "-INF",
                                             "1e39",
                                             "1e-50",
                                             "abc",
                                             "-",
                                             "+",
                                             "e5",
                                             ".",
                                             "1e",
                                             "--1",
                                             "0",
                                             "\n",
                                             "\t",
                                             " ",
                                             "\r\n",
                                             "#",
                                             "1,2",
                                             "\xff",
                                             "",
                                             "3.4028235e38",
                                             "-3.4028236e38"};
    // A fixed seed makes every run build the same files; the deadline may end the loop before 4000
    // files on a slow machine.
    std::mt19937 rng(20261208);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int read = 0, rejected = 0;
    for (int i = 0; i < 4000 && std::chrono::steady_clock::now() < deadline; ++i) {
        std::string content;
        // Every fourth file is random bytes; as i is then even, these always go to the intrinsics
        // reader.
        if (i % 4 == 0) {
            // Random bytes.
            const int length = static_cast<int>(rng() % 200);
            for (int k = 0; k < length; ++k) {
                content.push_back(static_cast<char>(rng() % 256));
            }
        } else {
            // Token soup, mostly numbers so that many files are nearly valid.
            const int count = 8 + static_cast<int>(rng() % 12);
            for (int k = 0; k < count; ++k) {
                // One token in three comes from the list; the others are integers from -1000 to
                // 999.
                content += (rng() % 3 == 0) ? tokens[rng() % tokens.size()]
                                            : std::to_string(static_cast<int>(rng() % 2000) - 1000);
                content += (rng() % 5 == 0) ? "\n" : " ";
            }
        }
        write_file(path, content);
        // Odd files are read as 4 x 4 transformations, even ones as 3 x 3 intrinsics.
        const bool transformation = (i % 2) == 1;
        const int n = transformation ? 4 : 3;
        cv::Mat M = filled(n, 42);
        CollectingReporter reporter;
        const ReadStatus status = transformation ? read_transformation_file(path, M, reporter)
                                                 : read_intrinsics_file(path, M, reporter);
        if (status == ReadStatus::ok) {
            ++read;
            EXPECT_TRUE(all_finite(M)) << content;
            EXPECT_EQ(reporter.text(), "");
        } else {
            ++rejected;
            // The file always exists and opens, so the only allowed failure is bad content.
            ASSERT_EQ(status, ReadStatus::bad_content) << content;
            EXPECT_EQ(cv::countNonZero(M != 42), 0) << content;
            // A rejection is reported on exactly one line.
            EXPECT_EQ(std::count(reporter.text().begin(), reporter.text().end(), '\n'), 1);
        }
    }
    // Both outcomes must occur often, or the generator would be testing only one path.
    EXPECT_GT(read, 100);
    EXPECT_GT(rejected, 100);
}

// read_small_file, which reads calibration files (and suits any small file):
// whole files up to the limit, nothing that would hang or swamp the caller.
TEST(SmallFile, ReadsSmallRegularFilesWholeAndRefusesTheRest) {
    ScratchDir dir;
    const std::string path = write_file(dir.file("record"), "image_size 640 480\n");
    // "image_size 640 480\n" is 19 bytes, so a limit of 19 still admits the whole file.
    SmallFile file = read_small_file(path, 19);
    EXPECT_EQ(file.status, SmallFileStatus::ok);
    EXPECT_EQ(file.text, "image_size 640 480\n");
    EXPECT_TRUE(file.regular);
    // One byte over: refused from its size, its size told.
    file = read_small_file(path, 18);
    EXPECT_EQ(file.status, SmallFileStatus::too_large);
    // The size that was measured is reported even though no text is returned.
    EXPECT_EQ(file.size, 19u);
    EXPECT_EQ(file.text, "");
    // An empty file fits even a limit of zero.
    EXPECT_EQ(read_small_file(write_file(dir.file("empty"), ""), 0).status, SmallFileStatus::ok);
    EXPECT_EQ(read_small_file(dir.file("missing"), 100).status, SmallFileStatus::cannot_open);
    EXPECT_EQ(read_small_file(dir.path().string(), 100).status, SmallFileStatus::not_a_file);
    // The third argument, which lets the FIFO below be read, still does not admit a folder.
    EXPECT_EQ(read_small_file(dir.path().string(), 100, true).status, SmallFileStatus::not_a_file);
}

TEST(SmallFile, StreamsAreRefusedOrReadWithinTheLimitWithoutBlocking) {
    ScratchDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const auto start = std::chrono::steady_clock::now();
    // Without the third argument, anything that is not a regular file is refused, a FIFO included.
    EXPECT_EQ(read_small_file(fifo, 100).status, SmallFileStatus::not_a_file);
    // Allowed, a FIFO with no writer reads as empty.
    const SmallFile empty = read_small_file(fifo, 100, true);
    EXPECT_EQ(empty.status, SmallFileStatus::ok);
    EXPECT_EQ(empty.text, "");
    EXPECT_FALSE(empty.regular);
    // The FIFO checks above must finish quickly, which shows that neither read blocked waiting for
    // a writer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // An endless device: refused after one byte past the limit.
    EXPECT_EQ(read_small_file("/dev/zero", 100).status, SmallFileStatus::not_a_file);
    // /dev/zero never ends, so reading stops one byte past the limit, and that count, 100000 + 1 =
    // 100001, is reported as the size.
    const SmallFile endless = read_small_file("/dev/zero", 100000, true);
    EXPECT_EQ(endless.status, SmallFileStatus::too_large);
    EXPECT_EQ(endless.size, 100001u);
}

}  // namespace
}  // namespace rectify
