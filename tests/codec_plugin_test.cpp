// The formats decoded through the codec plugin, which PNG, JPEG and PNM files
// never load, and our encoders.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "imagefiles/atomic_file.hpp"
#include "imagefiles/image_file.hpp"
#include "imagefiles/image_writer.hpp"
#include "imagefiles/plugin_loader.hpp"
#include "imagefiles/png_encoder.hpp"
#include "imagefiles/signal_cleanup.hpp"
#include "test_support.hpp"

namespace rectify {
namespace {

// Seeded with 5, so every call with the same size and type gives the same pixels; the exclusive
// upper bound 65536 fills the whole 16-bit range, 256 the 8-bit one.
cv::Mat noise(int rows, int cols, int type) {
    cv::Mat image(rows, cols, type);
    cv::RNG(5).fill(image, cv::RNG::UNIFORM, 0, CV_MAT_DEPTH(type) == CV_16U ? 65536 : 256);
    return image;
}

// An empty image is never identical to anything, so two failed reads cannot pass as equal.
bool identical(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && !a.empty() &&
           cv::norm(a, b, cv::NORM_INF) == 0;
}

TEST(CodecPlugin, DecodesOtherFormatsAndIsLoadedOnlyForThem) {
    const testing::ScratchDir folder;
    std::vector<std::string> ours;
    for (const std::string name : {"a.png", "a.jpg", "a.ppm"}) {
        // Named .bmp: the content decides.
        const std::string path = folder.file(name + ".bmp");
        // Written under its real extension so that imwrite picks the format, then renamed to .bmp
        // so only the content can tell the reader what it is.
        ASSERT_TRUE(cv::imwrite(folder.file(name), noise(20, 30, CV_8UC3)));
        std::rename(folder.file(name).c_str(), path.c_str());
        ASSERT_FALSE(read_image(path, ImageMode::color, CODEC_PLUGIN).empty()) << name;
        ASSERT_FALSE(read_image(path, ImageMode::any, CODEC_PLUGIN).empty()) << name;
    }
    // None of the three formats needed the plugin.
    EXPECT_FALSE(codec_plugin_loaded(CODEC_PLUGIN));

    const std::vector<std::pair<std::string, cv::Mat>> others = {
        {"a.bmp", noise(21, 31, CV_8UC3)},
        {"grey.bmp", noise(21, 31, CV_8UC1)},
        {"a.tiff", noise(21, 31, CV_8UC3)},
        {"wide.tiff", noise(21, 31, CV_16UC3)},
    };
    for (const auto& [name, image] : others) {
        const std::string path = folder.file(name);
        ASSERT_TRUE(cv::imwrite(path, image));
        for (const ImageMode mode : {ImageMode::color, ImageMode::any}) {
            // The plugin's result must equal the image library's own reading under the same mode's
            // flags, pixel for pixel.
            EXPECT_TRUE(identical(read_image(path, mode, CODEC_PLUGIN),
                                  cv::imread(path, imread_flags(mode))))
                << name;
        }
    }
    // Reading BMP and TIFF loaded it.
    EXPECT_TRUE(codec_plugin_loaded(CODEC_PLUGIN));

    // A cut TIFF fails without a word from the codecs.
    const std::string tiff = testing::read_file(folder.file("a.tiff"));
    // Only the first half of the TIFF's bytes.
    const std::string cut =
        testing::write_file(folder.file("cut.tiff"), tiff.substr(0, tiff.size() / 2));
    const std::string errors_path = folder.file("errors");
    // Flushed first so text already buffered does not land in the errors file; dup keeps
    // descriptor 2 so it can be put back.
    std::fflush(stderr);
    const int saved = dup(2);
    ASSERT_TRUE(std::freopen(errors_path.c_str(), "w", stderr));
    const bool cut_decoded = !read_image(cut, ImageMode::color, CODEC_PLUGIN).empty();
    // Flushed again before descriptor 2 is restored from the saved copy, which is then closed.
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    EXPECT_FALSE(cut_decoded);
    EXPECT_EQ(testing::read_file(errors_path), "");
    // A plugin path with no library behind it gives an empty image for the cut file.
    EXPECT_TRUE(read_image(cut, ImageMode::color, folder.file("no-plugin.so")).empty());
}

// Damaged files of every other format decode on several threads at once while
// another thread writes to standard error: all its lines arrive, and nothing
// from the codecs does.
TEST(CodecPlugin, KeepsQuietWithoutTakingStandardError) {
    const testing::ScratchDir folder;
    const cv::Mat colour = noise(37, 45, CV_8UC3);
    cv::Mat real;
    // Float copy scaled to [0, 1] for the formats that hold real values.
    colour.convertTo(real, CV_32FC3, 1 / 255.0);
    const std::vector<std::pair<std::string, cv::Mat>> sources = {
        {".bmp", colour}, {".tiff", colour}, {".tiff", real}, {".webp", colour}, {".jp2", colour},
        {".exr", real},   {".hdr", real},    {".pfm", real},  {".ras", colour},  {".pam", colour}};
    std::vector<std::string> damaged;
    for (const auto& [extension, image] : sources) {
        std::vector<unsigned char> bytes;
        ASSERT_TRUE(cv::imencode(extension, image, bytes)) << extension;
        // Two cuts of each encoding, the first third and the first two thirds; names carry a
        // running index, so the two TIFF sources do not overwrite each other.
        for (const size_t kept : {bytes.size() / 3, bytes.size() * 2 / 3}) {
            damaged.push_back(testing::write_file(
                folder.file(std::to_string(damaged.size()) + extension),
                std::string(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(kept))));
        }
    }
    const std::string errors_path = folder.file("errors");
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    // Redirected at the descriptor level with dup2, so the stderr stream object and std::cerr stay
    // as they are, and the extra descriptor is closed once copied.
    const int errors = ::open(errors_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_TRUE(saved >= 0 && errors >= 0 && dup2(errors, STDERR_FILENO) == STDERR_FILENO);
    close(errors);
    // Counts the decoder threads still running; the writer keeps going until none are left and at
    // least 100 lines are out.
    std::atomic<int> decoding{4};
    std::atomic<int> decoded{0};
    std::string written;
    std::thread writer([&] {
        for (int line = 0; decoding > 0 || line < 100; ++line) {
            const std::string text = "line " + std::to_string(line) + "\n";
            // Alternating std::cerr and fputs sends lines through both streams; written, touched
            // only by this thread until it is joined, holds what the file must end up with.
            if (line % 2 == 0) {
                std::cerr << text;
            } else {
                std::fputs(text.c_str(), stderr);
            }
            written += text;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    std::vector<std::thread> decoders;
    for (int thread = 0; thread < 4; ++thread) {
        decoders.emplace_back([&] {
            for (int round = 0; round < 5; ++round) {
                for (const std::string& path : damaged) {
                    // Every damaged file must fail to decode, so decoded is expected to stay 0.
                    decoded += !read_image(path, ImageMode::any, CODEC_PLUGIN).empty();
                }
            }
            // Decremented after all five rounds, letting the writer stop once all four have
            // finished.
            --decoding;
        });
    }
    for (std::thread& decoder : decoders) {
        decoder.join();
    }
    // Joined after the decoders, because its loop ends only when decoding reaches 0.
    writer.join();
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    EXPECT_EQ(decoded, 0);
    // The file must hold exactly the writer's lines in order: none lost, none broken up, nothing
    // from the codecs.
    EXPECT_EQ(testing::read_file(errors_path), written);
}

// Round trip through imdecode unchanged, for 8- and 16-bit images with one, three and four
// channels.
TEST(PngEncoder, GivesBackThePixels) {
    for (const int type : {CV_8UC1, CV_8UC3, CV_8UC4, CV_16UC1, CV_16UC3, CV_16UC4}) {
        const cv::Mat image = noise(17, 23, type);
        const std::vector<unsigned char> bytes = encode_png(image);
        EXPECT_TRUE(identical(cv::imdecode(bytes, cv::IMREAD_UNCHANGED), image)) << type;
    }
    // A float image is not encoded: the result is empty.
    EXPECT_TRUE(encode_png(cv::Mat(4, 4, CV_32FC1, 0.0f)).empty());
    size_t taken = 0;
    // The sink refuses once 40 bytes in total have been taken, and write_png must then report
    // failure.
    EXPECT_FALSE(write_png(noise(17, 23, CV_8UC3), [&](const unsigned char*, size_t size) {
        taken += size;
        return taken < 40;
    }));
}

TEST(ImageWriters, GiveBackThePixelsInEveryFormat) {
    const testing::ScratchDir folder;
    for (const int type : {CV_8UC1, CV_8UC3, CV_16UC1, CV_16UC3}) {
        // 67 rows, more than one TIFF strip.
        const cv::Mat image = noise(67, 45, type);  // more rows than one TIFF strip
        for (const OutputFormat format : {OutputFormat::ppm, OutputFormat::tiff, OutputFormat::jpeg}) {
            const std::string path =
                folder.file("out" + output_extension(format, image.channels()));
            AtomicFile file(path);
            // Written counts only when both the encoding and the commit succeed.
            const bool written = write_image(file, image, format, 90) && file.commit();
            // Success must match format_holds exactly: a format that does not take the depth fails
            // instead of writing something.
            ASSERT_EQ(written, format_holds(format, image.depth())) << path << " " << type;
            if (!written) {
                continue;
            }
            const cv::Mat back = cv::imread(path, cv::IMREAD_UNCHANGED);
            // JPEG loses detail, so the decoded file is compared with the library's own encoding
            // at quality 90, which must decode to the same pixels.
            if (format == OutputFormat::jpeg) {
                // The image library's own encoder at the same quality.
                std::vector<unsigned char> theirs;
                cv::imencode(".jpg", image, theirs, {cv::IMWRITE_JPEG_QUALITY, 90});
                EXPECT_TRUE(identical(back, cv::imdecode(theirs, cv::IMREAD_UNCHANGED))) << type;
            } else {
                EXPECT_TRUE(identical(back, image)) << path << " " << type;
            }
        }
    }
}

TEST(AtomicFile, BothKindsOfTemporaryAppearWholeOrNotAtAll) {
    const testing::ScratchDir folder;
    // With umask 027 a file created with mode 0666 ends at 0666 & ~027 = 0640, the mode checked
    // below.
    const mode_t saved_umask = umask(027);
    for (const auto kind : {AtomicFile::Temporary::unnamed_where_possible,
                            AtomicFile::Temporary::named}) {
        const std::string path = folder.file("out.txt");
        {
            // Written and finished but never committed; it is destroyed at the end of the block.
            AtomicFile abandoned(path, kind);
            ASSERT_TRUE(abandoned.write("half", 4) && abandoned.finish());
            // A named temporary stands in the folder meanwhile; an unnamed one does not.
            EXPECT_EQ(testing::folder_entries(folder.path()).size(),
                      kind == AtomicFile::Temporary::named ? 1u : 0u);
        }
        // After abandoning, neither the target nor any temporary is left.
        EXPECT_TRUE(testing::folder_entries(folder.path()).empty());
        AtomicFile file(path, kind);
        ASSERT_TRUE(file.write("whole", 5) && file.commit());
        EXPECT_EQ(testing::read_file(path), "whole");
        EXPECT_EQ(testing::folder_entries(folder.path()), std::vector<std::string>{"out.txt"});
        struct stat info {};
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0640u);
        // Removed so the next kind starts from an empty folder.
        std::filesystem::remove(path);
    }
    umask(saved_umask);
}

// A child process makes 300 named temporaries and starts a commit in a second thread, then signals
// itself; the parent expects death by SIGTERM, the commit completed, and no temporary left.
TEST(AtomicFile, ASignalWaitsForCommitsInEveryThreadAndRemovesEveryTemporary) {
    const testing::ScratchDir folder;
    const std::string done = folder.file("committed");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Installed before any temporary exists, so every one is covered.
        remove_temporaries_on_signals();
        // More temporaries at once than a run of many workers holds.
        std::vector<std::unique_ptr<AtomicFile>> pending;
        for (int i = 0; i < 300; ++i) {
            pending.push_back(std::make_unique<AtomicFile>(folder.file(std::to_string(i)),
                                                           AtomicFile::Temporary::named));
            pending.back()->write("x", 1);
        }
        // A commit in another thread, under way when the signal comes.
        std::atomic<bool> started{false};
        std::thread committing([&] {
            if (!begin_commit()) {
                // Exiting with a status rather than a signal makes the parent's WIFSIGNALED check
                // fail.
                _exit(3);
            }
            // Set only after begin_commit succeeds, so the signal comes while the commit is under
            // way; the sleep makes the signal wait 200 ms, and "renamed" appears only if handling
            // held off until end_commit.
            started = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            testing::write_file(done, "renamed");
            end_commit();
            // Keeps the thread alive until the signal ends the process.
            pause();
        });
        while (!started) {
            std::this_thread::yield();
        }
        kill(getpid(), SIGTERM);
        // The child never returns or exits here: only the signal may end it.
        for (;;) {
            pause();
        }
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_EQ(testing::read_file(done), "renamed");
    // Only the marker file remains, so each of the 300 temporaries was removed.
    EXPECT_EQ(testing::folder_entries(folder.path()), std::vector<std::string>{"committed"});
}

}  // namespace
}  // namespace rectify
