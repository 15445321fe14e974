// stereo-rectify-batch over many pairs: outputs that do not depend on the
// number of jobs, runs killed and resumed, and shards run side by side.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <thread>

#include <fstream>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "test_support.hpp"

namespace rectify {
namespace {

using testing::folder_entries;
using testing::ProcessResult;
using testing::read_file;
using testing::run_executable;
using testing::ScratchDir;
using testing::spawn_executable;
using testing::wait_for;
using testing::write_file;

// A folder with the raw pair's calibration and a list of `count` pairs, every
// one a copy of the raw pair under its own name.
class ManyPairs : public ::testing::Test {
  protected:
    void make_pairs(int count) {
        std::filesystem::copy_file(std::string(RAW_DIR) + "/stereo.yml", dir.file("stereo.yml"));
        std::filesystem::create_directories(dir.file("l"));
        std::filesystem::create_directories(dir.file("r"));
        std::string list;
        for (int i = 0; i < count; ++i) {
            const std::string name = std::to_string(1000 + i).append(".jpg");
            const std::string left = std::string("l/").append(name);
            const std::string right = std::string("r/").append(name);
            std::filesystem::copy_file(std::string(RAW_DIR) + "/left01.jpg", dir.file(left));
            std::filesystem::copy_file(std::string(RAW_DIR) + "/right01.jpg", dir.file(right));
            list.append(left).append("\t").append(right).append("\n");
        }
        write_file(dir.file("pairs.txt"), list);
    }
    std::vector<std::string> command(const std::string& output, std::vector<std::string> extra) {
        std::vector<std::string> arguments = {"stereo-rectify-batch", "--calibration", "stereo.yml",
                                              "--pairs", "pairs.txt", "--mask", "--quiet",
                                              "--output-dir", output};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return arguments;
    }
    ProcessResult batch(const std::string& output, std::vector<std::string> extra = {}) {
        return run_executable(STEREO_RECTIFY_BATCH_EXE, command(output, std::move(extra)),
                              dir.path().string());
    }
    // Every output file under a folder, by its path relative to it.
    std::map<std::string, std::string> outputs_in(const std::string& output) {
        std::map<std::string, std::string> files;
        for (const char* sub : {"left", "right", "left_mask", "right_mask"}) {
            const std::string folder = dir.file(output + "/" + sub);
            if (!std::filesystem::exists(folder)) {
                continue;
            }
            for (const std::string& name : folder_entries(folder)) {
                files[std::string(sub) + "/" + name] = read_file(folder + "/" + name);
            }
        }
        return files;
    }

    ScratchDir dir;
};

// A copy of an image, upside down.
void cv_flip_copy(const std::string& from, const std::string& to) {
    cv::Mat image = cv::imread(from, cv::IMREAD_UNCHANGED);
    cv::flip(image, image, 0);
    cv::imwrite(to, image);
}

// The JSON report without the times, which differ from run to run.
std::string without_times(const std::string& report) {
    return report.substr(0, report.find(", \"stage_seconds\""));
}

TEST_F(ManyPairs, OutputsAndReportDoNotDependOnTheNumberOfJobs) {
    make_pairs(7);
    const ProcessResult one = batch("one", {"--jobs", "1", "--json"});
    const ProcessResult three = batch("three", {"--jobs", "3", "--json"});
    ASSERT_EQ(one.exit_status, 0) << one.errors;
    ASSERT_EQ(three.exit_status, 0) << three.errors;
    EXPECT_EQ(outputs_in("one").size(), 28u);
    EXPECT_TRUE(outputs_in("one") == outputs_in("three"));
    std::string report = without_times(three.output);
    for (size_t at = report.find("three/"); at != std::string::npos; at = report.find("three/")) {
        report.replace(at, 6, "one/");
    }
    EXPECT_EQ(without_times(one.output), report.replace(report.find("\"three\""), 7, "\"one\""));
}

TEST_F(ManyPairs, ARunKilledAtAnyMomentAndResumedEndsWithTheOutputsOfAWholeRun) {
    make_pairs(40);
    ASSERT_EQ(batch("whole").exit_status, 0);
    std::mt19937 random(11);
    for (int kill = 0; kill < 6; ++kill) {
        const pid_t pid = spawn_executable(STEREO_RECTIFY_BATCH_EXE,
                                           command("resumed", {"--resume"}), dir.path().string());
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 150));
        ::kill(pid, SIGKILL);
        wait_for(pid);
    }
    // What a kill between a temporary's naming and its rename leaves, and
    // files of the user's named alike.
    write_file(dir.file("resumed/left/.stereo-rectify-Ab3xY9"), "stale");
    write_file(dir.file("resumed/right_mask/.stereo-rectify-000000"), "stale");
    write_file(dir.file("resumed/left/.stereo-rectify-notes"), "the user's");
    const ProcessResult last = batch("resumed", {"--resume", "--json"});
    ASSERT_EQ(last.exit_status, 0) << last.errors;
    EXPECT_TRUE(std::filesystem::remove(dir.file("resumed/left/.stereo-rectify-notes")));
    EXPECT_TRUE(outputs_in("resumed") == outputs_in("whole"));
    for (const char* sub : {"left", "right", "left_mask", "right_mask"}) {
        for (const std::string& name : folder_entries(dir.file("resumed/" + std::string(sub)))) {
            EXPECT_FALSE(name.starts_with(".")) << "a temporary left behind: " << name;
        }
    }
    // Other options on the same folder: refused, nothing changed.
    const ProcessResult other = batch("resumed", {"--resume", "--scale", "0.5"});
    EXPECT_EQ(other.exit_status, 2);
    EXPECT_TRUE(outputs_in("resumed") == outputs_in("whole"));
}

TEST_F(ManyPairs, AFolderIsOneRunsWhileItWorksAndTakenOverOnceEmpty) {
    make_pairs(40);
    // Another run with other options while one works: refused, and the
    // folder's record stays the working run's.
    // Slow pairs, one at a time: the first run is still at work when the
    // second starts, however loaded the machine.
    const std::vector<std::string> slow = {"--interpolation", "lanczos", "--jobs", "1"};
    const pid_t first =
        spawn_executable(STEREO_RECTIFY_BATCH_EXE, command("out", slow), dir.path().string());
    while (!std::filesystem::exists(dir.file("out/stereo-rectify-batch.run"))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const ProcessResult second = batch("out", {"--scale", "0.5"});
    EXPECT_EQ(second.exit_status, 2) << second.errors;
    EXPECT_NE(second.errors.find("another run holds it"), std::string::npos) << second.errors;
    EXPECT_EQ(wait_for(first), 0);
    EXPECT_EQ(batch("out", {"--resume", "--interpolation", "lanczos"}).exit_status, 0);
    // Its outputs removed, the folder is simply taken over by other options,
    // which a later run may resume.
    for (const char* sub : {"left", "right", "left_mask", "right_mask"}) {
        std::filesystem::remove_all(dir.file("out/" + std::string(sub)));
    }
    const ProcessResult other = batch("out", {"--scale", "0.5"});
    EXPECT_EQ(other.exit_status, 0);
    EXPECT_EQ(other.errors, "");
    EXPECT_EQ(batch("out", {"--scale", "0.5", "--resume"}).exit_status, 0);
    // A record that is no file to read is refused, without waiting on it.
    const std::string record = dir.file("out/stereo-rectify-batch.run");
    std::filesystem::remove(record);
    ASSERT_EQ(mkfifo(record.c_str(), 0600), 0);
    EXPECT_EQ(batch("out", {"--scale", "0.5", "--resume"}).exit_status, 2);
    std::filesystem::remove(record);
    std::filesystem::create_symlink("/dev/zero", record);
    EXPECT_EQ(batch("out", {"--scale", "0.5", "--resume"}).exit_status, 2);
    std::filesystem::remove(record);
    std::filesystem::create_directory(record);
    const ProcessResult folder = batch("out", {"--scale", "0.5", "--resume"});
    EXPECT_EQ(folder.exit_status, 2);
    EXPECT_NE(folder.errors.find("is not a regular file"), std::string::npos) << folder.errors;
}

TEST_F(ManyPairs, AListIsReadOnceAndAPipesPathsAreTheCurrentFolders) {
    make_pairs(1);
    std::filesystem::create_directories(dir.file("other/r"));
    cv_flip_copy(std::string(RAW_DIR) + "/right01.jpg", dir.file("other/r/1000.jpg"));
    // A line appended while the (slow) maps are built, whose right output is
    // the first pair's: the run does only what its check saw.
    const std::vector<std::string> slow = {"--scale", "3", "--interpolation", "lanczos"};
    ASSERT_EQ(batch("whole", slow).exit_status, 0);
    const pid_t pid = spawn_executable(STEREO_RECTIFY_BATCH_EXE, command("out", slow),
                                       dir.path().string());
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    std::ofstream(dir.file("pairs.txt"), std::ios::app) << "l/1000.jpg\tother/r/1000.jpg\n";
    // (On a machine slow enough for the line to come before the check, the
    // check refuses it, and nothing is written.)
    const int status = wait_for(pid);
    EXPECT_TRUE(status == 0 || (status == 2 && outputs_in("out").empty())) << status;
    EXPECT_TRUE(status != 0 || outputs_in("out") == outputs_in("whole"));
    // From a pipe, relative paths are the current folder's; a byte-order mark
    // and a run of tabs are taken as they are in files.
    const ProcessResult piped = run_executable(
        "/bin/sh",
        {"sh", "-c", "printf '\\357\\273\\277l/1000.jpg\\t\\tr/1000.jpg\\n' | \"$0\" "
                     "--calibration stereo.yml "
                     "--pairs /dev/stdin --quiet --output-dir piped",
         STEREO_RECTIFY_BATCH_EXE},
        dir.path().string());
    EXPECT_EQ(piped.exit_status, 0) << piped.errors;
}

TEST_F(ManyPairs, EveryFailedPairIsReportedWhateverTheJobs) {
    make_pairs(12);
    // Damaged files of a format the codec plugin decodes, on every side.
    for (int i = 0; i < 12; ++i) {
        for (const char* side : {"l/", "r/"}) {
            write_file(dir.file(side + std::to_string(1000 + i) + ".jpg"),
                       "BM\x36\x10\x0e\0\0\0\0\0\x36\0\0\0(\0\0\0 damaged");
        }
    }
    const ProcessResult result = batch("out", {"--jobs", "4"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(std::count(result.errors.begin(), result.errors.end(), '\n'), 12) << result.errors;
}

TEST_F(ManyPairs, PreviewsOfEveryNthPair) {
    make_pairs(5);
    const ProcessResult result = batch("out", {"--preview", "2", "--json"});
    ASSERT_EQ(result.exit_status, 0) << result.errors;
    EXPECT_EQ(folder_entries(dir.file("out/preview")),
              (std::vector<std::string>{"1000.png", "1002.png", "1004.png"}));
    const cv::Mat preview = cv::imread(dir.file("out/preview/1002.png"), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(preview.size(), cv::Size(1280, 480));
    EXPECT_EQ(preview.at<cv::Vec3b>(16, 700), cv::Vec3b(0, 255, 0));  // a guide line
    EXPECT_NE(result.output.find("\"preview\": \"out/preview/1004.png\""), std::string::npos);
}

TEST_F(ManyPairs, ResumingRefusesEveryOtherOptionThatShapesTheOutputs) {
    make_pairs(1);
    const std::vector<std::string> base = {"--format", "jpg", "--jpeg-quality", "90"};
    ASSERT_EQ(batch("out", base).exit_status, 0);
    ASSERT_EQ(batch("out", {"--resume", "--format", "jpg", "--jpeg-quality", "90"}).exit_status, 0);
    // Every option but the masks' (the base command asks for them) changed in turn.
    const std::vector<std::vector<std::string>> others = {
        {"--view", "valid"}, {"--interpolation", "cubic"}, {"--scale", "0.5"},
        {"--fill", "100,254"}, {"--jpeg-quality", "91"}, {"--format", "png"},
        {"--projection", "spherical"}};
    for (const std::vector<std::string>& other : others) {
        std::vector<std::string> extra = {"--resume"};
        extra.insert(extra.end(), base.begin(), base.end());
        extra.insert(extra.end(), other.begin(), other.end());  // the later one counts
        const ProcessResult result = batch("out", extra);
        EXPECT_EQ(result.exit_status, 2) << other[0] << ": " << result.errors;
    }
    std::vector<std::string> unmasked = command("out", {"--resume"});
    unmasked.erase(std::find(unmasked.begin(), unmasked.end(), "--mask"));
    unmasked.insert(unmasked.end(), base.begin(), base.end());
    EXPECT_EQ(run_executable(STEREO_RECTIFY_BATCH_EXE, unmasked, dir.path().string()).exit_status, 2);
}

TEST_F(ManyPairs, ShardsSplitTheListAndTogetherDoEveryPairOnce) {
    make_pairs(10);
    ASSERT_EQ(batch("single").exit_status, 0);
    std::vector<pid_t> shards;
    for (int k = 0; k < 3; ++k) {
        shards.push_back(spawn_executable(
            STEREO_RECTIFY_BATCH_EXE,
            command("sharded", {"--json", "--shard", std::to_string(k).append("/3"), "--jobs", "1"}),
            dir.path().string(), dir.file(std::to_string(k).append(".json"))));
    }
    for (const pid_t pid : shards) {
        EXPECT_EQ(wait_for(pid), 0);
    }
    std::map<int, int> done;  // pair index -> how many shards did it
    for (int k = 0; k < 3; ++k) {
        const std::string report = read_file(dir.file(std::to_string(k).append(".json")));
        for (size_t at = report.find("\"index\": "); at != std::string::npos;
             at = report.find("\"index\": ", at + 1)) {
            const int index = std::stoi(report.substr(at + 9));
            EXPECT_EQ(index % 3, k);
            ++done[index];
        }
    }
    EXPECT_EQ(done.size(), 10u);
    for (const auto& [index, count] : done) {
        EXPECT_EQ(count, 1) << "pair " << index;
    }
    EXPECT_TRUE(outputs_in("sharded") == outputs_in("single"));
}

}  // namespace
}  // namespace rectify
