// Renders the check's examples: pairs of posters photographed through the
// rig of data/raw/stereo.yml, lens distortion included, with the tests' own
// projection, and the rig's calibration with one parameter drifted at a
// time. Not a test: run it by hand,
//     render_check_sample <source folder> <output folder>
// which writes OUT/l/NN.png, OUT/r/NN.png, OUT/pairs.txt and
// OUT/exact.yml, pitch.yml, roll.yml, focal.yml.

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "calibration/calibration_files.hpp"
#include "planar_scene.hpp"

namespace {

using namespace rectify;

// Builds the drift rotation as a roll about the z axis applied after a pitch about x, so turn(0,
// 0) is the identity and each call from main sets at most one angle.
cv::Matx33d turn(double pitch, double roll) {
    const double cp = std::cos(pitch), sp = std::sin(pitch), cr = std::cos(roll), sr = std::sin(roll);
    return cv::Matx33d(cr, -sr, 0, sr, cr, 0, 0, 0, 1) * cv::Matx33d(1, 0, 0, 0, cp, -sp, 0, sp, cp);
}

// Writes the rig's calibration as OpenCV FileStorage YAML, with the second camera's fx and fy
// multiplied by focal and both R and T turned by dR. K2 is cloned so the rig itself stays
// untouched. With focal 1.003, an fx of 500 becomes 501.5.
void write(const std::string& path, const StereoCalibration& c, const cv::Matx33d& dR, double focal) {
    cv::FileStorage fs(path, cv::FileStorage::WRITE);
    cv::Mat K2 = c.K2.clone();
    K2.at<double>(0, 0) *= focal;
    K2.at<double>(1, 1) *= focal;
    // The image size is fixed at 640 x 480, and each distortion vector is written as a single row.
    fs << "image_width" << 640 << "image_height" << 480 << "K1" << c.K1
       << "D1" << cv::Mat(c.D1.coefficients).t() << "K2" << K2 << "D2"
       << cv::Mat(c.D2.coefficients).t() << "R" << cv::Mat(dR * cv::Matx33d(c.R)) << "T"
       << cv::Mat(dR * cv::Vec3d(c.T));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: render_check_sample <source folder> <output folder>\n";
        return 2;
    }
    const std::string source = argv[1], out = argv[2];
    const StereoCalibration rig = load_calibration_files({source + "/data/raw/stereo.yml"});
    const testing::PlanarScene scene(rig);
    // Each path passed in starts with a slash, is read relative to the source folder, and is
    // loaded as a single-channel image.
    const auto grey = [&](const std::string& path) { return cv::imread(source + path, cv::IMREAD_GRAYSCALE); };
    const testing::Poster posters[] = {
        testing::poster_at(grey("/data/sample/left.png"), 40.0, 0.15, -0.1, 64.0),
        testing::poster_at(grey("/data/raw/left01.jpg"), 60.0, -0.1, 0.05, 72.0),
        testing::poster_at(grey("/data/sample/right.png"), 100.0, 0.05, 0.15, 160.0),
        testing::poster_at(grey("/data/sample/left.png"), 30.0, -0.2, 0.1, 50.0)};
    std::filesystem::create_directories(out + "/l");
    std::filesystem::create_directories(out + "/r");
    std::string list;
    for (std::size_t i = 0; i < std::size(posters); ++i) {
        const auto [left, right] = scene.render(posters[i]);
        char name[16];
        // Zero-padded to two digits, so poster 0 is written as 00.png; 16 bytes hold any such
        // name.
        std::snprintf(name, sizeof name, "%02zu.png", i);
        cv::imwrite(out + "/l/" + name, left);
        cv::imwrite(out + "/r/" + name, right);
        // Each line of pairs.txt names one left and one right image, separated by a tab and
        // relative to the output folder.
        list.append("l/").append(name).append("\tr/").append(name).append("\n");
    }
    std::FILE* pairs = std::fopen((out + "/pairs.txt").c_str(), "w");
    std::fputs(list.c_str(), pairs);
    std::fclose(pairs);
    // Radians per degree: the pitch drift of 0.1 degree is about 0.001745 radians.
    const double degree = CV_PI / 180;
    // exact.yml repeats the rig unchanged, while each of the other three files drifts just one
    // parameter.
    write(out + "/exact.yml", rig, turn(0, 0), 1.0);
    write(out + "/pitch.yml", rig, turn(0.1 * degree, 0), 1.0);
    write(out + "/roll.yml", rig, turn(0, 0.15 * degree), 1.0);
    write(out + "/focal.yml", rig, turn(0, 0), 1.003);
    return 0;
}
