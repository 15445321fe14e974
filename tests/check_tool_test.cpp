// stereo-rectify-check as a user meets it: run as a process in a scratch
// folder on the raw pair.

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "calibration/calibration_files.hpp"
#include "test_support.hpp"

namespace rectify {
namespace {

using testing::ProcessResult;
using testing::read_file;
using testing::run_executable;
using testing::ScratchDir;
using testing::write_file;

// Each test gets its own scratch folder holding copies of the raw calibration and pair, plus a
// flat grey image, and runs the tool with that folder as its working directory so bare file names
// in the arguments resolve there.
class CheckRun : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : {"stereo.yml", "left01.jpg", "right01.jpg"}) {
            std::filesystem::copy_file(std::string(RAW_DIR) + "/" + name, dir.file(name));
        }
        // A 640x480 image of uniform value 128 has no texture at all, so a pair of it must come
        // out as too few matches rather than as a small dy.
        cv::imwrite(dir.file("grey.png"), cv::Mat(480, 640, CV_8U, cv::Scalar(128)));
    }
    // Taken by value: the program name is put in front as the first argument on this copy only, so
    // the caller's vector keeps its own indices.
    ProcessResult check(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "stereo-rectify-check");
        return run_executable(STEREO_RECTIFY_CHECK_EXE, arguments, dir.path().string());
    }

    ScratchDir dir;
};

// Each command line is refused with status 2 and some text on standard error: no calibration, an
// output directory, a negative threshold, a calibration missing entries, a refined file that would
// overwrite its input, and a missing image.
TEST_F(CheckRun, UsageCalibrationAndImageErrorsAreStatusTwo) {
    // K1 holds only three numbers and no other entry is given.
    write_file(dir.file("bad.yml"), "%YAML:1.0\nK1: [1, 2, 3]\n");
    const std::vector<std::vector<std::string>> refused = {
        {"left01.jpg", "right01.jpg"},                                           // no calibration
        {"--calibration", "stereo.yml", "--output-dir", "out", "left01.jpg", "right01.jpg"},
        {"--calibration", "stereo.yml", "--max-dy", "-1", "left01.jpg", "right01.jpg"},
        {"--calibration", "bad.yml", "left01.jpg", "right01.jpg"},
        // The refined calibration over the calibration it refines.
        {"--calibration", "stereo.yml", "--refine", "stereo.yml", "left01.jpg", "right01.jpg"},
        {"--calibration", "stereo.yml", "left01.jpg", "missing.png"},
    };
    for (const auto& arguments : refused) {
        const ProcessResult result = check(arguments);
        // The label is the second given argument, because the program name is added only inside
        // check.
        EXPECT_EQ(result.exit_status, 2) << arguments[1] << ": " << result.errors;
        EXPECT_FALSE(result.errors.empty());
    }
    // The refused --refine run named stereo.yml as its output, so the file must still match the
    // raw copy byte for byte.
    EXPECT_EQ(read_file(dir.file("stereo.yml")),
              read_file(std::string(RAW_DIR) + "/stereo.yml"));
}

// One pair under two thresholds: 100 passes with status 0 and 0 fails with status 1, while a flat
// pair gives status 1 too but reports too few matches.
TEST_F(CheckRun, StatusFollowsTheThresholdAndAFlatPairIsNotMeasured) {
    const std::vector<std::string> pair = {"--calibration", "stereo.yml", "--json", "left01.jpg",
                                           "right01.jpg"};
    std::vector<std::string> lenient = pair, strict = pair;
    lenient.insert(lenient.end(), {"--max-dy", "100"});
    strict.insert(strict.end(), {"--max-dy", "0"});
    const ProcessResult ok = check(lenient);
    EXPECT_EQ(ok.exit_status, 0) << ok.errors;
    EXPECT_NE(ok.output.find("\"status\": \"ok\""), std::string::npos) << ok.output;
    // With --json the JSON goes to standard output, and the per-pair line, naming index and both
    // files, still goes to standard error.
    EXPECT_NE(ok.errors.find("pair 0 (left01.jpg, right01.jpg): "), std::string::npos);
    EXPECT_EQ(check(strict).exit_status, 1);
    const ProcessResult flat =
        check({"--calibration", "stereo.yml", "--json", "grey.png", "grey.png"});
    EXPECT_EQ(flat.exit_status, 1);
    EXPECT_NE(flat.output.find("\"status\": \"too few matches\""), std::string::npos)
        << flat.output;
}

TEST_F(CheckRun, ReportAndRefinementFiles) {
    // The right camera turned by 0.3 degrees about the baseline's normal: a
    // pitch the check sees and the refinement removes.
    StereoCalibration c = load_calibration_files({dir.file("stereo.yml")});
    // 0.3 degree in radians, turned into a rotation about the x axis below.
    const double a = 0.3 * CV_PI / 180;
    const cv::Mat turn = (cv::Mat_<double>(3, 3) << 1, 0, 0, 0, std::cos(a), -std::sin(a), 0,
                          std::sin(a), std::cos(a));
    cv::FileStorage fs(dir.file("pitched.yml"), cv::FileStorage::WRITE);
    // The distortion coefficients are written as rows, and both R and T are multiplied by the same
    // turn.
    fs << "K1" << c.K1 << "D1" << cv::Mat(c.D1.coefficients).t() << "K2" << c.K2 << "D2"
       << cv::Mat(c.D2.coefficients).t() << "R" << cv::Mat(turn * c.R) << "T"
       << cv::Mat(turn * c.T);
    // Closes and flushes the file before the tool reads it.
    fs.release();
    const ProcessResult result =
        check({"--calibration", "pitched.yml", "--report", "report", "--refine", "refined.yml",
               "--quiet", "left01.jpg", "right01.jpg"});
    // Status 1: the pitched calibration fails the check.
    EXPECT_EQ(result.exit_status, 1) << result.errors;
    for (const char* name : {"report/report.json", "report/dy_vs_x.png", "report/dy_vs_y.png",
                             "report/dy_per_pair.png", "report/dy_map.png",
                             "report/pairs/0000_left01.png"}) {
        // The JSON file needs only to exist, while each image must decode to something non-empty.
        EXPECT_TRUE(std::string(name).ends_with(".json") ? std::filesystem::exists(dir.file(name))
                                                         : !cv::imread(dir.file(name)).empty())
            << name;
    }
    EXPECT_NE(read_file(dir.file("report/report.json")).find("\"kept_matches\": [["),
              std::string::npos);
    // Written because it does better, and read back as a calibration.
    const StereoCalibration refined = load_calibration_files({dir.file("refined.yml")});
    // Distances are Frobenius norms to the unpitched rotation: the refined R must sit closer than
    // a third of the pitched file's distance.
    EXPECT_LT(cv::norm(refined.R, c.R), cv::norm(turn * c.R, c.R) / 3);
    const ProcessResult again =
        check({"--calibration", "refined.yml", "--quiet", "left01.jpg", "right01.jpg"});
    // Checking with the refined file passes under the default threshold.
    EXPECT_EQ(again.exit_status, 0) << again.errors;
}

}  // namespace
}  // namespace rectify
