// stereo-rectify-batch as a user meets it: run as a process in a scratch
// folder on the bundled pairs.

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "test_support.hpp"

namespace rectify {
namespace {

using testing::folder_entries;
using testing::ProcessResult;
using testing::read_file;
using testing::run_executable;
using testing::ScratchDir;
using testing::write_file;

class BatchRun : public ::testing::Test {
  protected:
    void SetUp() override {
        // The text calibration (T.txt and the two K files) and left.png/right.png come from
        // SAMPLE_DIR, the rest from RAW_DIR; copy_file throws if a name is absent, which fails the
        // test before its body runs.
        for (const char* name : {"T.txt", "K_left.txt", "K_right.txt", "left.png", "right.png"}) {
            std::filesystem::copy_file(std::string(SAMPLE_DIR) + "/" + name, dir.file(name));
        }
        for (const char* name : {"stereo.yml", "left01.jpg", "right01.jpg"}) {
            std::filesystem::copy_file(std::string(RAW_DIR) + "/" + name, dir.file(name));
        }
    }
    // Prepends the program name as argv[0], so callers pass only options, and runs the batch
    // executable with the scratch folder as its working directory; every relative path in a test
    // resolves there.
    ProcessResult batch(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "stereo-rectify-batch");
        return run_executable(STEREO_RECTIFY_BATCH_EXE, arguments, dir.path().string());
    }
    // The three options naming the sample's text calibration, for tests that join them to their
    // own arguments with operator+ below.
    std::vector<std::string> text_calibration() const {
        return {"--transformation", "T.txt", "--left-intrinsics", "K_left.txt",
                "--right-intrinsics", "K_right.txt"};
    }

    // A fresh fixture is built for each test, so each test starts from its own scratch folder and
    // may overwrite any file in it.
    ScratchDir dir;
};

// Takes the left list by value and appends the right one, so neither argument changes; a shared
// option list and a test's own options can then be joined in one expression.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Both tools run on the same inputs; with the nominal view, nearest interpolation, PPM output and
// the six-argument tool's fill, the batch outputs must match its outputs byte for byte, for two
// rigs at three scales.
TEST_F(BatchRun, NominalNearestPpmIsByteForByteTheSixArgumentTool) {
    // A second rig: the sample's cameras swapped and turned a little.
    write_file(dir.file("T2.txt"),
               "0.9998 0.0174 -0.0087 -3.3\n-0.0175 0.9998 -0.0052 0.1\n"
               "0.0086 0.0054 0.9999 0.2\n0 0 0 1\n");
    // Colour images whose channels differ.
    for (const char* side : {"left", "right"}) {
        cv::Mat image = cv::imread(dir.file(std::string(side) + ".png"));
        // Halving only channel 0 (blue, as imread returns BGR) makes the three channels differ, so
        // a swapped channel order in either tool would change the bytes compared below.
        image.forEach<cv::Vec3b>([](cv::Vec3b& pixel, const int*) { pixel[0] /= 2; });
        ASSERT_TRUE(cv::imwrite(dir.file(std::string(side) + "_colour.png"), image));
    }
    struct Rig {
        const char *transformation, *left_intrinsics, *right_intrinsics;
    };
    // The second rig uses T2.txt and swaps the two intrinsics files, so the match does not rest on
    // a single calibration.
    for (const Rig rig : {Rig{"T.txt", "K_left.txt", "K_right.txt"},
                          Rig{"T2.txt", "K_right.txt", "K_left.txt"}}) {
        // Scale 1 keeps the output size, 0.5 shrinks it and 1.7 enlarges it.
        for (const char* scale : {"1", "0.5", "1.7"}) {
            // Names the rig and scale in any failure from this iteration, since the two loops run
            // six combinations.
            SCOPED_TRACE(std::string(rig.transformation) + " at scale " + scale);
            // The six-argument tool writes <stem>_rectified.ppm into the working folder, which is
            // where the comparison reads it.
            const ProcessResult tool = run_executable(
                STEREO_RECTIFY_EXE,
                {"stereo-rectify", rig.transformation, rig.left_intrinsics, rig.right_intrinsics,
                 "left_colour.png", "right_colour.png", scale},
                dir.path().string());
            ASSERT_EQ(tool.exit_status, 1) << tool.output;
            // Every setting the six-argument tool has fixed is spelt out; each batch output lands
            // in out/left or out/right under its input's stem with a .ppm extension.
            const ProcessResult batch_run = batch(
                {"--transformation", rig.transformation, "--left-intrinsics", rig.left_intrinsics,
                 "--right-intrinsics", rig.right_intrinsics, "--view", "nominal",
                 "--interpolation", "nearest", "--format", "ppm", "--scale", scale,
                 "--fill", "100,255",  // the six-argument tool's; the batch tool's is 0,0
                 "--output-dir", "out", "left_colour.png", "right_colour.png"});
            ASSERT_EQ(batch_run.exit_status, 0) << batch_run.errors;
            // A bare == inside EXPECT_TRUE keeps a failure from printing both whole files, as
            // EXPECT_EQ would.
            EXPECT_TRUE(read_file(dir.file("out/left/left_colour.ppm")) ==
                        read_file(dir.file("left_colour_rectified.ppm")));
            EXPECT_TRUE(read_file(dir.file("out/right/right_colour.ppm")) ==
                        read_file(dir.file("right_colour_rectified.ppm")));
        }
    }
}

// Each output keeps its input's channel count and depth in every format that can hold them, and a
// format that cannot hold a 16-bit input is refused before any work.
TEST_F(BatchRun, GreyColourAndSixteenBitStayWhatTheyAre) {
    const cv::Mat colour = cv::imread(dir.file("left.png"));
    cv::Mat grey, deep;
    cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
    // Scaling by 257 maps 8-bit 0..255 exactly onto 0..65535 (255 × 257 = 65535), so the 16-bit
    // copy spans the full range.
    colour.convertTo(deep, CV_16UC3, 257.0);
    ASSERT_TRUE(cv::imwrite(dir.file("grey_l.png"), grey) && cv::imwrite(dir.file("grey_r.png"), grey));
    ASSERT_TRUE(cv::imwrite(dir.file("deep_l.png"), deep) && cv::imwrite(dir.file("deep_r.png"), deep));
    struct Case {
        const char* format;
        const char *left, *right, *output;
        int type;
    };
    // Each case gives the format option, the pair, where the left output must land and the OpenCV
    // type it must decode to: a grey input asked for as ppm is written as .pgm, and 16-bit colour
    // survives PNG and TIFF.
    for (const Case c : {Case{"png", "grey_l.png", "grey_r.png", "out/left/grey_l.png", CV_8UC1},
                         Case{"ppm", "grey_l.png", "grey_r.png", "out/left/grey_l.pgm", CV_8UC1},
                         Case{"png", "deep_l.png", "deep_r.png", "out/left/deep_l.png", CV_16UC3},
                         Case{"tiff", "deep_l.png", "deep_r.png", "out/left/deep_l.tiff", CV_16UC3},
                         Case{"jpg", "left.png", "right.png", "out/left/left.jpg", CV_8UC1}}) {
        // All cases share the folder out; each run writes its own file names, and only the left
        // output is checked.
        const ProcessResult result =
            batch(text_calibration() + std::vector<std::string>{"--format", c.format, "--output-dir",
                                                                "out", c.left, c.right});
        ASSERT_EQ(result.exit_status, 0) << c.output << ": " << result.errors;
        // IMREAD_UNCHANGED keeps the file's channel count and bit depth, which a default read
        // would turn into 8-bit BGR.
        const cv::Mat output = cv::imread(dir.file(c.output), cv::IMREAD_UNCHANGED);
        EXPECT_EQ(output.type(), c.type) << c.output;
        // Every case must keep left.png's size, since the grey and 16-bit inputs were made from
        // that image.
        EXPECT_EQ(output.size(), colour.size()) << c.output;
    }
    // A 16-bit recording cannot go into JPEG: refused before any work.
    const ProcessResult refused = batch(text_calibration() +
                                        std::vector<std::string>{"--format", "jpg", "--output-dir",
                                                                 "deep", "deep_l.png", "deep_r.png"});
    // Status 2 is the refusal before any pair runs, unlike the 1 of failed pairs in later tests;
    // the output folder must not even be created.
    EXPECT_EQ(refused.exit_status, 2);
    EXPECT_FALSE(std::filesystem::exists(dir.file("deep")));
}

// One unreadable pair makes the run exit 1 while the other pairs are still rectified, and the
// error stream and the JSON report name that pair the same way.
TEST_F(BatchRun, AFailedPairIsReportedAndTheOthersAreDone) {
    std::filesystem::create_directory(dir.file("l"));
    std::filesystem::create_directory(dir.file("r"));
    // "a" then bytes that are not UTF-8 (a surrogate's encoding).
    const std::string odd = "a\xED\xA0\x80.png";
    // Each name is copied into both l and r, so the folders pair up by name into three pairs, the
    // odd name first in byte order since 'a' precedes 'b'.
    for (const std::string& name : {odd, std::string("b.png"), std::string("c.png")}) {
        std::filesystem::copy_file(dir.file("left.png"), dir.file("l/" + name));
        std::filesystem::copy_file(dir.file("right.png"), dir.file("r/" + name));
    }
    // Overwriting only the right image of pair b makes that pair the failing one, while its left
    // image stays readable.
    write_file(dir.file("r/b.png"), "not an image");
    const ProcessResult result =
        batch({"--calibration", "stereo.yml", "--left-dir", "l", "--right-dir", "r", "--mask",
               "--json", "--output-dir", "out"});
    // The run as a whole exits 1; b.png, the second pair in name order, is reported as pair 1.
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.errors,
              "stereo-rectify-batch: pair 1 (l/b.png, r/b.png): cannot read image r/b.png.\n");
    // folder_entries lists a folder's names; b.png has no left output although l/b.png itself
    // could be read.
    EXPECT_EQ(folder_entries(dir.file("out/left")), (std::vector<std::string>{odd, "c.png"}));
    // --mask adds per-side mask folders such as out/right_mask, which hold the same pairs.
    EXPECT_EQ(folder_entries(dir.file("out/right_mask")), (std::vector<std::string>{odd, "c.png"}));
    // Valid UTF-8 whatever the names, which come back byte for byte through
    // the surrogate escapes.
    EXPECT_NE(result.output.find("\"left\": \"l/a\\udced\\udca0\\udc80.png\""),
              std::string::npos)
        << result.output;
    // The totals: two pairs rectified, none skipped, one failed.
    EXPECT_NE(result.output.find("\"rectified\": 2, \"skipped\": 0, \"failed\": 1"), std::string::npos)
        << result.output;
    // Numbered alike in both.
    EXPECT_NE(result.output.find("{\"index\": 1, \"left\": \"l/b.png\", \"right\": \"r/b.png\", "
                                 "\"error\": \"cannot read image r/b.png.\""),
              std::string::npos)
        << result.output;
}

// A frame holding both views side by side or stacked is split, rectified as the separate pair
// would be and, with --join, put back together; each output must equal the separate-pair run pixel
// for pixel.
TEST_F(BatchRun, FramesHoldingBothImagesGiveThePairsOutputsAndJoinAgain) {
    const cv::Mat left = cv::imread(dir.file("left01.jpg"), cv::IMREAD_UNCHANGED);
    const cv::Mat right = cv::imread(dir.file("right01.jpg"), cv::IMREAD_UNCHANGED);
    cv::Mat across, stacked;
    // hconcat needs the two raw images to share a height and vconcat a width; across holds left
    // then right, stacked left above right.
    cv::hconcat(left, right, across);
    cv::vconcat(left, right, stacked);
    ASSERT_TRUE(cv::imwrite(dir.file("across.png"), across));
    ASSERT_TRUE(cv::imwrite(dir.file("stacked.png"), stacked));
    // A plain run on the separate images gives the reference outputs in pairs/; left01.jpg's
    // output is read back as left01.png.
    ASSERT_EQ(batch({"--calibration", "stereo.yml", "--output-dir", "pairs", "left01.jpg",
                     "right01.jpg"})
                  .exit_status,
              0);
    const cv::Mat expected_left = cv::imread(dir.file("pairs/left/left01.png"), cv::IMREAD_UNCHANGED);
    const cv::Mat expected_right =
        cv::imread(dir.file("pairs/right/right01.png"), cv::IMREAD_UNCHANGED);
    // layout is a const char*, hence the std::string comparison inside the loop; == on two
    // pointers would compare addresses, not text.
    for (const auto& [layout, name] : {std::pair{"--side-by-side", "across"},
                                       std::pair{"--stacked", "stacked"}}) {
        // Each layout writes to a folder named after its frame, so the two runs keep their outputs
        // apart; both sides' outputs carry the frame's own name.
        const ProcessResult result = batch({"--calibration", "stereo.yml", layout, "--join",
                                            "--output-dir", name, std::string(name) + ".png"});
        ASSERT_EQ(result.exit_status, 0) << result.errors;
        const std::string base = dir.file(name);
        const cv::Mat got_left = cv::imread(base + "/left/" + name + ".png", cv::IMREAD_UNCHANGED);
        const cv::Mat got_right = cv::imread(base + "/right/" + name + ".png", cv::IMREAD_UNCHANGED);
        // A NORM_INF of 0 means no element differs at all.
        EXPECT_EQ(cv::norm(got_left, expected_left, cv::NORM_INF), 0) << layout;
        EXPECT_EQ(cv::norm(got_right, expected_right, cv::NORM_INF), 0) << layout;
        cv::Mat joined;
        // The expected joined image follows the input's layout: vertical for --stacked, horizontal
        // for --side-by-side.
        if (std::string(layout) == "--stacked") {
            cv::vconcat(expected_left, expected_right, joined);
        } else {
            cv::hconcat(expected_left, expected_right, joined);
        }
        EXPECT_EQ(cv::norm(cv::imread(base + "/joined/" + name + ".png", cv::IMREAD_UNCHANGED),
                           joined, cv::NORM_INF),
                  0)
            << layout;
    }
    // A frame that does not split evenly is a failed pair, named.
    ASSERT_TRUE(cv::imwrite(dir.file("odd.png"), across.colRange(0, 1279)));
    // odd.png keeps columns 0 to 1278 of the joined frame, 1279 in all, an odd width with no two
    // equal halves; the run fails that pair (exit 1) rather than refusing the whole run.
    const ProcessResult odd =
        batch({"--calibration", "stereo.yml", "--side-by-side", "--output-dir", "odd", "odd.png"});
    EXPECT_EQ(odd.exit_status, 1);
    // Only a substring is checked, so the rest of the message may change.
    EXPECT_NE(odd.errors.find("does not split into two halves"), std::string::npos) << odd.errors;
}

// A file-size limit makes the pair's right write fail; the outputs an earlier unlimited run wrote
// must survive unchanged, neither truncated nor partly replaced.
TEST_F(BatchRun, APairWhoseSecondOutputCannotBeWrittenKeepsBothEarlierOutputs) {
    // A flat left image makes a small file, a noisy right one a large one:
    // a file-size limit between the two lets only the left be written.
    cv::Mat noise(480, 640, CV_8UC1);
    // Uniform random bytes hardly compress in PNG, unlike the flat image, which separates the two
    // file sizes.
    cv::randu(noise, 0, 256);
    ASSERT_TRUE(cv::imwrite(dir.file("flat.png"), cv::Mat(480, 640, CV_8UC1, cv::Scalar(90))));
    ASSERT_TRUE(cv::imwrite(dir.file("noise.png"), noise));
    const std::vector<std::string> pair = {"--output-dir", "out", "flat.png", "noise.png"};
    // The first run has no limit; its output bytes are kept for comparison.
    ASSERT_EQ(batch(std::vector<std::string>{"--calibration", "stereo.yml"} + pair).exit_status, 0);
    const std::string left = read_file(dir.file("out/left/flat.png"));
    const std::string right = read_file(dir.file("out/right/noise.png"));
    // If both outputs fell on one side of 64 KiB, the limited run would not fail between its two
    // writes, so these checks guard the setup itself.
    ASSERT_LT(left.size(), 64u * 1024);
    ASSERT_GT(right.size(), 64u * 1024);
    // --fill 0,0 is the batch tool's default, so a write that did get through here would give the
    // first run's bytes.
    const ProcessResult limited = run_executable(
        STEREO_RECTIFY_BATCH_EXE,
        std::vector<std::string>{"stereo-rectify-batch", "--calibration", "stereo.yml", "--fill",
                                 "0,0"} + pair,
        dir.path().string(), [] {
            // Sets both the soft and the hard limit on the size of any file the run writes to 64
            // KiB.
            const rlimit limit{64 * 1024, 64 * 1024};
            setrlimit(RLIMIT_FSIZE, &limit);
        });
    // Exit 1: the pair failed at its right output.
    EXPECT_EQ(limited.exit_status, 1) << limited.errors;
    // Matching the first run's bytes shows the limited run left both earlier files as they were.
    EXPECT_TRUE(read_file(dir.file("out/left/flat.png")) == left);
    EXPECT_TRUE(read_file(dir.file("out/right/noise.png")) == right);
}

// Each usage, calibration or collision error exits 2 with one line on the error stream and creates
// no output folder; later checks cover a tiny scale, a lens too wide for a plane, unpaired
// folders, an image header that claims too much and inputs placed where outputs would go.
TEST_F(BatchRun, UsageCalibrationAndCollisionErrorsDoNothing) {
    // bad.yml gives K1 three elements where a 3 × 3 matrix is needed.
    write_file(dir.file("bad.yml"), "%YAML:1.0\nK1: [1, 2, 3]\n");
    // A near-vertical baseline: the nominal frame shows nothing of the images.
    write_file(dir.file("vertical.yml"), "%YAML:1.0\nK1: [536, 0, 342, 0, 536, 235, 0, 0, 1]\n"
                                         "K2: [536, 0, 342, 0, 536, 235, 0, 0, 1]\n"
                                         "R: [1, 0, 0, 0, 1, 0, 0, 0, 1]\nT: [-1e-3, -3.3, 0]\n");
    // Images too large for any machine's memory, and a calibration with no size.
    const std::string rig = "K1: [536, 0, 342, 0, 536, 235, 0, 0, 1]\n"
                            "K2: [536, 0, 342, 0, 536, 235, 0, 0, 1]\n"
                            "R: [1, 0, 0, 0, 1, 0, 0, 0, 1]\nT: [-3.3, 0, 0]\n";
    // 60000 × 60000 is 3.6e9 pixels; unsized.yml gives no image size at all, so the images have to
    // supply it.
    write_file(dir.file("huge.yml"), "%YAML:1.0\nimage_width: 60000\nimage_height: 60000\n" + rig);
    write_file(dir.file("unsized.yml"), "%YAML:1.0\n" + rig);
    std::filesystem::create_directory(dir.file("x"));
    // x/left.png has the same name as left.png, so both pairs would write out/left/left.png.
    std::filesystem::copy_file(dir.file("left.png"), dir.file("x/left.png"));
    // A camera chain kept beside the raw folder, used both in the refused list and for its exact
    // message.
    const std::string wide_chain = std::string(RAW_DIR) + "/../wide/t265_like_chain.yaml";
    // Besides the commented collisions, the entries cover a missing calibration, an odd number of
    // image paths, an unreadable calibration and an oversized image; with --output-dir "." the
    // left output of left/a.png is ./left/a.png, the input itself.
    const std::vector<std::vector<std::string>> refused = {
        {"--output-dir", "out", "left.png", "right.png"},                        // no calibration
        {"--calibration", "stereo.yml", "--output-dir", "out", "left.png"},       // odd paths
        {"--calibration", "stereo.yml", "--view", "wide", "--output-dir", "out", "left.png",
         "right.png"},
        {"--calibration", "bad.yml", "--output-dir", "out", "left.png", "right.png"},
        {"--calibration", "vertical.yml", "--view", "nominal", "--output-dir", "out", "left.png",
         "right.png"},
        {"--calibration", "huge.yml", "--output-dir", "out", "left.png", "right.png"},
        // Two pairs writing out/left/left.png.
        {"--calibration", "stereo.yml", "--output-dir", "out", "left.png", "right.png",
         "x/left.png", "right01.jpg"},
        // An output over an input.
        {"--calibration", "stereo.yml", "--output-dir", ".", "left/a.png", "right.png"},
        // An output of a pair over an input of a later one.
        {"--calibration", "stereo.yml", "--output-dir", "out", "left.png", "right.png",
         "right01.jpg", "out/left/left.png"},
        // The cameras file over the calibration, or over an image.
        {"--calibration", "stereo.yml", "--cameras", "stereo.yml", "--output-dir", "out",
         "left.png", "right.png"},
        {"--calibration", "stereo.yml", "--cameras", "right.png", "--output-dir", "out",
         "left.png", "right.png"},
        // Spherical outputs have no nominal view; a lens no plane holds.
        {"--calibration", "stereo.yml", "--projection", "spherical", "--view", "nominal",
         "--output-dir", "out", "left.png", "right.png"},
        {"--calibration", wide_chain, "--output-dir", "out", "left.png", "right.png"},
    };
    // left/a.png is created only after the list is built, before the loop, so the "." case finds
    // the input it would overwrite; it must still exist afterwards.
    std::filesystem::create_directory(dir.file("left"));
    std::filesystem::copy_file(dir.file("left.png"), dir.file("left/a.png"));
    for (const auto& arguments : refused) {
        const ProcessResult result = batch(arguments);
        // arguments[1] is printed to tell the failing case apart.
        EXPECT_EQ(result.exit_status, 2) << arguments[1] << " " << result.errors;
        // Exactly one newline means a single line of errors, whatever the refusal.
        EXPECT_EQ(std::count(result.errors.begin(), result.errors.end(), '\n'), 1) << result.errors;
        // Since no case may create out, one output folder name serves all of them.
        EXPECT_FALSE(std::filesystem::exists(dir.file("out")));
    }
    EXPECT_TRUE(std::filesystem::exists(dir.file("left/a.png")));
    // A scale too small for any output is named as given.
    const ProcessResult tiny =
        batch({"--calibration", "stereo.yml", "--scale", "1e-9", "--output-dir", "out",
               "left.png", "right.png"});
    // Only the part naming the scale and the missing output size is checked.
    EXPECT_NE(tiny.errors.find("the scale 1e-09 gives no output size"), std::string::npos)
        << tiny.errors;
    // The rig's middle row sees 92 + 96 degrees through its lens model.
    const ProcessResult wide =
        batch({"--calibration", wide_chain, "--output-dir", "out", "left.png", "right.png"});
    // The message must give the left camera's field of view in degrees and point to the spherical
    // projection.
    EXPECT_NE(wide.errors.find("the left image sees 187 degrees across; a planar view cannot "
                               "hold it (try --projection spherical)."),
              std::string::npos)
        << wide.errors;
    // Folders of unequal counts: the file without a partner is named.
    for (const char* name : {"a.png", "b.png", "c.png"}) {
        // create_directories does nothing when the folder exists, so calling it on every iteration
        // is harmless; L1 receives a, b and c, L2 only b and c.
        std::filesystem::create_directories(dir.file("L1"));
        std::filesystem::create_directories(dir.file("L2"));
        std::filesystem::copy_file(dir.file("left.png"), dir.file(std::string("L1/") + name));
        if (name[0] != 'a') {
            std::filesystem::copy_file(dir.file("left.png"), dir.file(std::string("L2/") + name));
        }
    }
    const ProcessResult unpaired = batch({"--calibration", "stereo.yml", "--left-dir", "L1",
                                          "--right-dir", "L2", "--output-dir", "out"});
    // Unequal folders are a usage error, found before any pair runs.
    EXPECT_EQ(unpaired.exit_status, 2);
    EXPECT_NE(unpaired.errors.find("without a partner in L1: a.png."), std::string::npos)
        << unpaired.errors;
    // A 25-byte file whose header claims 32768 x 32768 pixels does not size
    // the run's maps: only a decoded image does.
    write_file(dir.file("claim.pgm"), "P2 32768 32768 255\n1 2 3\n");
    // claim.pgm is a plain-text grey PGM header announcing 32768 × 32768 with maximum 255,
    // followed by only three pixel values; the same file serves as both sides.
    const ProcessResult claim =
        batch({"--calibration", "unsized.yml", "--output-dir", "out", "claim.pgm", "claim.pgm"});
    // With no size in unsized.yml, the size would have to come from a decoded image; the
    // unreadable image fails the pair (exit 1) instead of the run sizing its maps from the header.
    EXPECT_EQ(claim.exit_status, 1);
    EXPECT_NE(claim.errors.find("claim.pgm cannot be read"), std::string::npos) << claim.errors;
    // Grey inputs where their PGM outputs would go.
    std::filesystem::create_directories(dir.file("out/left"));
    std::filesystem::create_directories(dir.file("out/right"));
    // The inputs are JPEG bytes under .pgm names inside out/left and out/right, exactly where a
    // ppm-format run writes the grey outputs of leftg and rightg.
    std::filesystem::copy_file(dir.file("left01.jpg"), dir.file("out/left/leftg.pgm"));
    std::filesystem::copy_file(dir.file("right01.jpg"), dir.file("out/right/rightg.pgm"));
    const ProcessResult result = batch({"--calibration", "stereo.yml", "--format", "ppm",
                                        "--output-dir", "out", "out/left/leftg.pgm",
                                        "out/right/rightg.pgm"});
    // Refused as a collision (2); the byte comparisons show neither input was overwritten.
    EXPECT_EQ(result.exit_status, 2) << result.errors;
    EXPECT_TRUE(read_file(dir.file("out/left/leftg.pgm")) == read_file(dir.file("left01.jpg")));
    EXPECT_TRUE(read_file(dir.file("out/right/rightg.pgm")) == read_file(dir.file("right01.jpg")));
}

}  // namespace
}  // namespace rectify
