// Calibration files: every format gives the same calibration, and every kind
// of bad file ends in one line naming the file and the key.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <opencv2/calib3d.hpp>

#include "calibration/calibration_files.hpp"
#include "imaging/huge_page_allocator.hpp"
#include "test_support.hpp"

namespace rectify {
namespace {

using testing::ScratchDir;
using testing::write_file;

// Full path of a file in the raw test-data folder.
std::string raw(const char* name) {
    return std::string(RAW_DIR) + "/" + name;
}

// Largest absolute element-wise difference; cv::norm requires both matrices to have the same size
// and type.
double difference(const cv::Mat& a, const cv::Mat& b) {
    return cv::norm(a, b, cv::NORM_INF);
}

// Records a model or length mismatch as a failure, then returns 1e9 so any tolerance check by the
// caller fails too; cv::norm is only reached with equal lengths, which it requires.
double difference(const Distortion& a, const Distortion& b) {
    EXPECT_EQ(a.model, b.model);
    EXPECT_EQ(a.coefficients.size(), b.coefficients.size());
    if (a.coefficients.size() != b.coefficients.size())
        return 1e9;
    return cv::norm(a.coefficients, b.coefficients, cv::NORM_INF);
}

void expect_same(const StereoCalibration& a, const StereoCalibration& b, double tolerance,
                 const std::string& what) {
    // Adds the label to every failure raised below.
    SCOPED_TRACE(what);
    // Focal lengths and principal points run to hundreds of pixels; at a tolerance of 1e-6 this
    // allows 1e-3 pixels.
    EXPECT_LE(difference(a.K1, b.K1), tolerance * 1000);  // pixels, three orders above the rest
    EXPECT_LE(difference(a.K2, b.K2), tolerance * 1000);
    EXPECT_LE(difference(a.D1, b.D1), tolerance);
    EXPECT_LE(difference(a.D2, b.D2), tolerance);
    EXPECT_LE(difference(a.R, b.R), tolerance);
    // reshape(1, 3) turns T into a one-channel 3 × 1 column whether it was read as a row or a
    // column, so the two layouts compare.
    EXPECT_LE(difference(a.T.reshape(1, 3), b.T.reshape(1, 3)), tolerance);
    // image_size is optional, so this also checks that both have it or both lack it.
    EXPECT_EQ(a.image_size, b.image_size);
}

// Writes a double matrix as plain text, one row per line, elements separated by spaces.
void write_text_matrix(const std::string& path, const cv::Mat& m) {
    std::string text;
    for (int r = 0; r < m.rows; ++r) {
        for (int c = 0; c < m.cols; ++c) {
            char number[32];
            // %.9g keeps nine significant digits, which is why the text-file comparison below
            // allows 1e-6; 32 bytes hold any such number and its space.
            std::snprintf(number, sizeof number, "%.9g ", m.at<double>(r, c));
            text += number;
        }
        text += "\n";
    }
    write_file(path, text);
}

// Every supported layout of the raw stereo.yml calibration must load to the same values, within
// what each format preserves.
TEST(CalibrationFiles, EveryFormatGivesTheSameCalibration) {
    const StereoCalibration reference = load_calibration_files({raw("stereo.yml")});
    EXPECT_EQ(reference.D1.coefficients.size(), 5u);
    EXPECT_EQ(reference.image_size, cv::Size(640, 480));
    ScratchDir dir;

    // OpenCV's stereo sample: intrinsics and extrinsics in two files (here
    // YAML and JSON, the coefficients as a column), other keys ignored.
    {
        // Both FileStorage objects are released at the end of this block, which finishes and
        // closes the files before they are loaded after it.
        cv::FileStorage intrinsics(dir.file("intrinsics.yml"), cv::FileStorage::WRITE);
        intrinsics << "M1" << reference.K1 << "D1" << cv::Mat(reference.D1.coefficients) << "M2"
                   << reference.K2 << "D2" << cv::Mat(reference.D2.coefficients);
        // image_width and image_height supply the size the reference has from its own file.
        intrinsics << "image_width" << 640 << "image_height" << 480;
        cv::FileStorage extrinsics(dir.file("extrinsics.json"), cv::FileStorage::WRITE);
        // Q is not needed by the loader; the 0.0 tolerance below shows nothing is lost through
        // YAML and JSON.
        extrinsics << "R" << reference.R << "T" << reference.T << "Q" << cv::Mat::eye(4, 4, CV_64F);
    }
    expect_same(load_calibration_files({dir.file("intrinsics.yml"), dir.file("extrinsics.json")}),
                reference, 0.0, "split YAML + JSON");

    // XML with the long names, a rotation vector and image_size.
    {
        cv::Mat om;
        // Rodrigues turns R into the three-element rotation vector om; turning it back costs
        // rounding, hence 1e-12 below.
        cv::Rodrigues(reference.R, om);
        cv::FileStorage xml(dir.file("stereo.xml"), cv::FileStorage::WRITE);
        xml << "cameraMatrix1" << reference.K1 << "distCoeffs1"
            << cv::Mat(reference.D1.coefficients) << "cameraMatrix2" << reference.K2
            << "distCoeffs2" << cv::Mat(reference.D2.coefficients) << "om" << om << "T"
            << reference.T.t() << "image_size" << cv::Size(640, 480);
    }
    expect_same(load_calibration_files({dir.file("stereo.xml")}), reference, 1e-12, "XML");

    // The six-argument tool's three text files (float precision, no distortion).
    cv::Mat T = cv::Mat::eye(4, 4, CV_64F);
    // The 4 × 4 transform holds R in its top-left 3 × 3 block and T in the top three rows of its
    // last column; the bottom row stays 0 0 0 1 from the identity.
    reference.R.copyTo(T(cv::Rect(0, 0, 3, 3)));
    reference.T.copyTo(T(cv::Rect(3, 0, 1, 3)));
    write_text_matrix(dir.file("T.txt"), T);
    write_text_matrix(dir.file("K_left.txt"), reference.K1);
    write_text_matrix(dir.file("K_right.txt"), reference.K2);
    // The text files carry neither distortion nor an image size, so the expected calibration drops
    // both.
    StereoCalibration pinhole = reference;
    pinhole.D1 = pinhole.D2 = Distortion{};
    pinhole.image_size.reset();
    expect_same(
        load_calibration_text(dir.file("T.txt"), dir.file("K_left.txt"), dir.file("K_right.txt")),
        pinhole, 1e-6, "text files");

    // A fisheye rig named by distortion_model, plain lists for matrices.
    write_file(dir.file("fisheye.yaml"),
               "%YAML:1.0\ndistortion_model: fisheye\n"
               "K1: [500, 0, 320, 0, 500, 240, 0, 0, 1]\nD1: [0.1, -0.02, 0.003, -0.0004]\n"
               "K2: [[510, 0, 330], [0, 510, 250], [0, 0, 1]]\nD2: [0.1, 0.01, 0, 0]\n"
               "R: [1, 0, 0, 0, 1, 0, 0, 0, 1]\nT: [-0.1, 0, 0]\n");
    // K2 given as three rows and K1 as a flat list of nine must both read as 3 × 3;
    // distortion_model selects the fisheye model.
    const StereoCalibration fisheye = load_calibration_files({dir.file("fisheye.yaml")});
    EXPECT_EQ(fisheye.D1.model, DistortionModel::fisheye);
    EXPECT_EQ(fisheye.D2.coefficients[1], 0.01);
    EXPECT_EQ(fisheye.K2.at<double>(1, 2), 250.0);

    // The camera chain: its own numbers, the same rig to within what a second
    // calibration (with k3 fixed at 0) changes.
    const StereoCalibration chain = load_calibration_files({raw("camchain.yaml")});
    // Exact equality holds because the chain's decimals and these literals go through the same
    // conversion to double.
    EXPECT_EQ(chain.K1.at<double>(0, 0), 536.4618664);
    EXPECT_EQ(chain.K1.at<double>(1, 1), 536.4142555);
    EXPECT_EQ(chain.K2.at<double>(0, 2), 328.3119816);
    EXPECT_EQ(chain.D1.model, DistortionModel::standard);
    EXPECT_EQ(chain.D1.coefficients, (std::vector<double>{-0.2786465601, 0.06717323919,
                                                          0.001823940177, -0.0003434376488}));
    EXPECT_EQ(chain.R.at<double>(0, 1), 0.004122472017);
    EXPECT_EQ(chain.T.at<double>(2, 0), 0.04864748647);
    EXPECT_EQ(chain.image_size, cv::Size(640, 480));
    // The chain comes from a separate calibration of the same rig, so it agrees with stereo.yml
    // only within 1 pixel, 1e-4 in R and 0.01 in T.
    EXPECT_LE(difference(chain.K1, reference.K1), 1.0);
    EXPECT_LE(difference(chain.R, reference.R), 1e-4);
    EXPECT_LE(difference(chain.T, reference.T), 0.01);
}

// A camera chain of two cameras (each block's lines after "camN:"), cam1
// 0.1 to the left of cam0.
std::string camera_chain(const std::string& cam0, const std::string& cam1) {
    // Each camera block gets a 640 × 480 resolution, and cam1 gets T_cn_cnm1 with the -0.1 x
    // translation; the blocks passed in must already be indented two spaces.
    return "cam0:\n" + cam0 + "  resolution: [640, 480]\ncam1:\n" + cam1 +
           "  resolution: [640, 480]\n  T_cn_cnm1:\n  - [1, 0, 0, -0.1]\n  - [0, 1, 0, 0]\n"
           "  - [0, 0, 1, 0]\n  - [0, 0, 0, 1]\n";
}

// The odometry toolkit's JSON with two cameras (each "camera_type": ...,
// "intrinsics": {...}) and camera 1's pose (camera 0 sits at the IMU, camera 1
// 0.1 to its right).
std::string odometry_json(const std::string& cam0, const std::string& cam1,
                          const std::string& pose1 = "\"px\": 0.1, \"py\": 0, \"pz\": 0, "
                                                     "\"qx\": 0, \"qy\": 0, \"qz\": 0, \"qw\": 1") {
    // Camera 0's pose is the identity; pose1 defaults to px 0.1 with an identity quaternion, and
    // intrinsics and resolution are lists indexed by camera.
    return "{\n \"value0\": {\n  \"T_imu_cam\": [\n   {\"px\": 0, \"py\": 0, \"pz\": 0, \"qx\": 0, "
           "\"qy\": 0, \"qz\": 0, \"qw\": 1},\n   {" +
           pose1 + "}\n  ],\n  \"intrinsics\": [\n   {" + cam0 + "},\n   {" + cam1 +
           "}\n  ],\n  \"resolution\": [[640, 480], [640, 480]],\n  \"vignette\": []\n }\n}\n";
}

// The wide-angle lens models, as each format names them and orders their
// parameters.
TEST(CalibrationFiles, WideAngleModelsAreReadFromEveryFormat) {
    // One format's file for one rig: the left camera's fx fy cx cy and both cameras' expected
    // model and parameters.
    struct WideCase {
        std::string name, file, content;
        cv::Vec4d K1;  // fx fy cx cy
        Distortion D1, D2;
    };
    const std::string pinhole = "\"fx\": 500, \"fy\": 501, \"cx\": 320, \"cy\": 240";
    const std::string file_storage = "%YAML:1.0\nK1: [500, 0, 320, 0, 501, 240, 0, 0, 1]\n"
                                     "K2: [500, 0, 320, 0, 501, 240, 0, 0, 1]\n"
                                     "R: [1, 0, 0, 0, 1, 0, 0, 0, 1]\nT: [-0.1, 0, 0]\n";
    // The expected orders: unified is xi then k1 k2 p1 p2 (distortion none giving zeros),
    // double_sphere is xi alpha, extended_unified is alpha beta, a ucm camera becomes
    // extended_unified with beta 1, and a pinhole odometry camera is standard with no
    // coefficients; a named model with no D gives an empty list.
    const std::vector<WideCase> cases = {
        {"chain omni radtan and none", "c.yaml",
         camera_chain("  camera_model: omni\n  intrinsics: [0.9, 500, 501, 320, 240]\n"
                      "  distortion_model: radtan\n  distortion_coeffs: [-0.2, 0.05, 0.001, "
                      "-0.002]\n",
                      "  camera_model: omni\n  intrinsics: [1.1, 510, 511, 330, 250]\n"
                      "  distortion_model: none\n"),
         {500, 501, 320, 240},
         {DistortionModel::unified, {0.9, -0.2, 0.05, 0.001, -0.002}},
         {DistortionModel::unified, {1.1, 0, 0, 0, 0}}},
        {"chain ds and eucm", "c.yaml",
         camera_chain("  camera_model: ds\n  intrinsics: [-0.2, 0.6, 500, 501, 320, 240]\n",
                      "  camera_model: eucm\n  intrinsics: [0.6, 1.1, 510, 511, 330, 250]\n"
                      "  distortion_model: none\n"),
         {500, 501, 320, 240},
         {DistortionModel::double_sphere, {-0.2, 0.6}},
         {DistortionModel::extended_unified, {0.6, 1.1}}},
        {"chain fov", "c.yaml",
         camera_chain("  camera_model: pinhole\n  intrinsics: [500, 501, 320, 240]\n"
                      "  distortion_model: fov\n  distortion_coeffs: [0.93]\n",
                      "  camera_model: pinhole\n  intrinsics: [500, 501, 320, 240]\n"
                      "  distortion_model: fov\n  distortion_coeffs: [0.91]\n"),
         {500, 501, 320, 240},
         {DistortionModel::field_of_view, {0.93}},
         {DistortionModel::field_of_view, {0.91}}},
        {"odometry kb4 and ucm", "k.json",
         odometry_json("\"camera_type\": \"kb4\", \"intrinsics\": {" + pinhole +
                           ", \"k1\": 0.1, \"k2\": -0.02, \"k3\": 0.003, \"k4\": -0.0004}",
                       "\"camera_type\": \"ucm\", \"intrinsics\": {" + pinhole +
                           ", \"alpha\": 0.65}"),
         {500, 501, 320, 240},
         {DistortionModel::fisheye, {0.1, -0.02, 0.003, -0.0004}},
         {DistortionModel::extended_unified, {0.65, 1.0}}},
        {"odometry eucm and pinhole", "e.json",
         odometry_json("\"camera_type\": \"eucm\", \"intrinsics\": {\"alpha\": 0.6, \"beta\": "
                       "1.2, " + pinhole + "}",
                       "\"camera_type\": \"pinhole\", \"intrinsics\": {" + pinhole + "}"),
         {500, 501, 320, 240},
         {DistortionModel::extended_unified, {0.6, 1.2}},
         {DistortionModel::standard, {}}},
        // OpenCV's omnidir module: xi apart (a 1 x 1 matrix or a number), D = k1 k2 p1 p2.
        {"FileStorage xi1 and xi2", "o.yml",
         file_storage + "xi1: !!opencv-matrix\n   rows: 1\n   cols: 1\n   dt: d\n"
                        "   data: [1.2]\nxi2: 0.8\nD1: [-0.3, 0.1, 0.002, 0.001]\n",
         {500, 501, 320, 240},
         {DistortionModel::unified, {1.2, -0.3, 0.1, 0.002, 0.001}},
         {DistortionModel::unified, {0.8, 0, 0, 0, 0}}},
        // What the project writes: the model's name, its parameters in D1, D2.
        {"FileStorage double_sphere", "d.yml",
         file_storage + "distortion_model: double_sphere\nD1: [-0.2, 0.6]\nD2: [-0.1, 0.5]\n",
         {500, 501, 320, 240},
         {DistortionModel::double_sphere, {-0.2, 0.6}},
         {DistortionModel::double_sphere, {-0.1, 0.5}}},
        {"FileStorage eucm", "u.yml", file_storage + "distortion_model: eucm\nD1: [0.6, 1.2]\n",
         {500, 501, 320, 240},
         {DistortionModel::extended_unified, {0.6, 1.2}},
         {DistortionModel::extended_unified, {}}},
        {"FileStorage fov", "f.yml", file_storage + "distortion_model: fov\nD2: [0.9]\n",
         {500, 501, 320, 240},
         {DistortionModel::field_of_view, {}},
         {DistortionModel::field_of_view, {0.9}}},
        {"FileStorage unified", "n.yml",
         file_storage + "distortion_model: unified\nD1: [1.1, -0.3, 0.1, 0, 0]\n",
         {500, 501, 320, 240},
         {DistortionModel::unified, {1.1, -0.3, 0.1, 0, 0}},
         {DistortionModel::unified, {}}},
    };
    for (const WideCase& wide : cases) {
        SCOPED_TRACE(wide.name);
        ScratchDir dir;
        const StereoCalibration c =
            load_calibration_files({write_file(dir.file(wide.file), wide.content)});
        EXPECT_EQ(cv::Vec4d(c.K1.at<double>(0, 0), c.K1.at<double>(1, 1), c.K1.at<double>(0, 2),
                            c.K1.at<double>(1, 2)),
                  wide.K1);
        // A difference of exactly 0 requires the same model, the same count and identical values.
        EXPECT_EQ(difference(c.D1, wide.D1), 0.0);
        EXPECT_EQ(difference(c.D2, wide.D2), 0.0);
        // Only the camera chains and the odometry files carry a resolution; "c.yaml" does not end
        // in ".yml", so the chain cases expect 640 × 480.
        EXPECT_EQ(c.image_size, wide.file.ends_with(".yml") ? std::nullopt
                                                            : std::optional(cv::Size(640, 480)));
        // Every rig puts cam1 0.1 from cam0: the chain gives T directly, and the odometry poses
        // give R1ᵀ(p0 − p1) = (0 − 0.1, 0, 0).
        EXPECT_LE(difference(c.T.reshape(1, 3), cv::Mat(cv::Vec3d(-0.1, 0, 0))), 1e-15);
    }

    // A real double-sphere rig, each camera's pose in the IMU's frame.
    const StereoCalibration tumvi =
        load_calibration_files({std::string(RAW_DIR) + "/../wide/tumvi_512_ds_calib.json"});
    EXPECT_EQ(tumvi.K2.at<double>(0, 0), 157.91830144176309);
    EXPECT_EQ(tumvi.K2.at<double>(1, 1), 157.8901286125632);
    EXPECT_EQ(tumvi.K1.at<double>(0, 2), 254.96116578191653);
    EXPECT_EQ(tumvi.K1.at<double>(1, 2), 256.8894394501779);
    EXPECT_EQ(difference(tumvi.D1, {DistortionModel::double_sphere,
                                    {-0.17213086034353243, 0.5931177593944744}}),
              0.0);
    EXPECT_EQ(difference(tumvi.D2, {DistortionModel::double_sphere,
                                    {-0.17114780716007858, 0.5925543396658507}}),
              0.0);
    EXPECT_EQ(tumvi.image_size, cv::Size(512, 512));
    // Turns a quaternion into a rotation matrix, normalising it first so a quaternion slightly off
    // unit length still gives a rotation.
    const auto rotation = [](double x, double y, double z, double w) {
        const double n = std::sqrt(x * x + y * y + z * z + w * w);
        x /= n, y /= n, z /= n, w /= n;
        return cv::Matx33d(w * w + x * x - y * y - z * z, 2 * (x * y - w * z), 2 * (x * z + w * y),
                           2 * (x * y + w * z), w * w - x * x + y * y - z * z, 2 * (y * z - w * x),
                           2 * (x * z - w * y), 2 * (y * z + w * x), w * w - x * x - y * y + z * z);
    };
    const cv::Matx33d R0 = rotation(-0.013392900690257393, -0.6945866755293793,
                                    0.7192437840259219, 0.007639340823570553);
    const cv::Matx33d R1 = rotation(-0.01340980138125811, -0.7115668842588793,
                                    0.7024477338114514, 0.007741299385907546);
    const cv::Vec3d p0(0.04548094812071685, -0.07145370002838907, -0.046315428444919249);
    const cv::Vec3d p1(-0.05546984222234079, -0.06999334244486549, -0.049092582974927929);
    // A point x0 in camera 0 lies at R0 x0 + p0 in the IMU frame and thus at R1ᵀ(R0 x0 + p0 − p1)
    // in camera 1, so R = R1ᵀR0 and T = R1ᵀ(p0 − p1).
    EXPECT_LE(difference(tumvi.R, cv::Mat(R1.t() * R0)), 1e-12);
    EXPECT_LE(difference(tumvi.T.reshape(1, 3), cv::Mat(R1.t() * (p0 - p1))), 1e-12);
    // p0 − p1 is about (0.1009, −0.0015, 0.0028), of length about 0.101, and the rotation keeps
    // that length.
    EXPECT_NEAR(cv::norm(tumvi.T), 0.101, 0.001);
}

// One bad-file case: files written in order and loaded together, and the single message expected.
struct BadCase {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // name, content
    std::string expected;  // the line, with FILE for the last file's path
};

// Every occurrence of from replaced by to.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The last occurrence of from replaced by to.
std::string replaced_last(std::string text, const std::string& from, const std::string& to) {
    // rfind locates the last occurrence; the text must contain from.
    return text.replace(text.rfind(from), from.size(), to);
}

// The text from the start of `from` to the next ']' replaced by to.
std::string replaced_entry(std::string text, const std::string& from, const std::string& to) {
    // The closing ']' is replaced too: the length runs from begin through the bracket's position
    // plus one.
    const std::size_t begin = text.find(from);
    return text.replace(begin, text.find(']', begin) + 1 - begin, to);
}

// Each element of the list n times over.
std::string times(const std::string& text, std::size_t n) {
    std::string result;
    // Reserving the final length avoids repeated reallocation for the 50000-fold repetitions
    // below.
    result.reserve(text.size() * n);
    for (std::size_t i = 0; i < n; ++i)
        result += text;
    return result;
}

// A small valid FileStorage YAML calibration, without distortion.
const std::string kMinimal =
    "%YAML:1.0\nK1: [536, 0, 342, 0, 536, 235, 0, 0, 1]\nK2: [536, 0, 342, 0, 536, 235, 0, 0, 1]\n"
    "R: [1, 0, 0, 0, 1, 0, 0, 0, 1]\nT: [-3.3, 0, 0]\n";

// The same in XML and JSON, with room for more before the end.
std::string minimal_xml(const std::string& more) {
    // more goes before the closing root tag, so added keys stay inside opencv_storage.
    return "<?xml version=\"1.0\"?>\n<opencv_storage>\n<K1>536 0 342 0 536 235 0 0 1</K1>\n"
           "<K2>536 0 342 0 536 235 0 0 1</K2>\n<R>1 0 0 0 1 0 0 0 1</R>\n<T>-3.3 0 0</T>\n" +
           more + "</opencv_storage>\n";
}
std::string minimal_json(const std::string& more) {
    // more follows T with no comma, so callers start it with ",\n" to add keys.
    return "{\n  \"K1\": [536, 0, 342, 0, 536, 235, 0, 0, 1],\n"
           "  \"K2\": [536, 0, 342, 0, 536, 235, 0, 0, 1],\n"
           "  \"R\": [1, 0, 0, 0, 1, 0, 0, 0, 1],\n  \"T\": [-3.3, 0, 0]" +
           more + "\n}\n";
}

// Each case must fail with exactly its expected CalibrationError text, a single line naming the
// file and, where there is one, the key, and must print nothing to stderr.
TEST(CalibrationFiles, EveryBadFileGivesOneLineNamingTheFileAndTheKey) {
    const std::string stereo = testing::read_file(raw("stereo.yml"));
    const std::string chain = testing::read_file(raw("camchain.yaml"));
    const std::string tumvi =
        testing::read_file(std::string(RAW_DIR) + "/../wide/tumvi_512_ds_calib.json");
    const std::string ucm = "\"camera_type\": \"ucm\", \"intrinsics\": {\"fx\": 500, \"fy\": "
                            "500, \"cx\": 320, \"cy\": 240, \"alpha\": 0.6}";
    // Deep enough to overflow the parsers' stack, were they to follow it.
    const std::size_t deep = 50000;
    // Each holds 50000 brackets, for the nesting cases below.
    const std::string opening(deep, '['), closing(deep, ']');
    const std::string too_deep =
        "Cannot read calibration file FILE: it nests deeper than any calibration file.";
    // At most 65535 a side and 2^30 = 1073741824 pixels: 40000 × 40000 = 1.6e9 passes the side
    // check but not the area, while 65535 × 16384 = 1073725440 stays under it.
    const std::string too_large_image =
        "more than an image can have (at most 65535 a side and "
        "2^30 in all).";
    // 5 << 20 adds 5 MiB of comment, past the 4 MiB limit; padded_chain's 300000 added bytes pass
    // 256 KiB = 262144.
    const std::string padded = stereo + "# " + std::string(5 << 20, 'x') + "\n";
    const std::string padded_chain = chain + "# " + std::string(300000, 'x') + "\n";
    // The numbers past 32 bits are 2^32 plus the value OpenCV keeps: 4294967832 = 4294967296 +
    // 536, 4294967299 = 2^32 + 3, 4294967936 = 2^32 + 640, 4294967808 = 2^32 + 512; 0640 read as
    // octal is 6 × 64 + 4 × 8 = 416.
    const std::vector<BadCase> cases = {
        {"missing key",
         {{"a.yml", replaced(stereo, "T: !!opencv-matrix", "U: !!opencv-matrix")}},
         "Cannot read calibration file FILE: key T is missing."},
        {"coefficient count",
         {{"a.yml", replaced_entry(stereo, "D1:", "D1: [ -0.26, -0.04, 0.001 ]")}},
         "Cannot read calibration file FILE: key D1 has 3 elements (4, 5, 8, 12 or 14 expected)."},
        {"matrix shape",
         {{"a.yml", replaced(stereo, "K1: !!opencv-matrix\n   rows: 3\n   cols: 3",
                             "K1: !!opencv-matrix\n   rows: 9\n   cols: 1")}},
         "Cannot read calibration file FILE: key K1 is 9 x 1 (3 x 3 expected)."},
        {"non-finite coefficient",
         {{"a.yml", replaced(stereo, "-2.3721865887983369e-02", ".nan")}},
         "Cannot read calibration file FILE: key D2 has a non-finite element."},
        {"fisheye count",
         {{"a.yml", stereo + "distortion_model: fisheye\n"}},
         "Cannot read calibration file FILE: key D1 has 5 elements (4 expected for the fisheye "
         "model)."},
        {"repeated key",
         {{"a.yml", stereo}, {"b.yml", "%YAML:1.0\nom: [0, 0, 0]\n"}},
         "Cannot read calibration file FILE: key om repeats R of DIR/a.yml (each part of the "
         "calibration must be given once)."},
        {"check",
         {{"a.yml", replaced(stereo, "9.9999372829773014e-01 ]", "-9.9999372829773014e-01 ]")}},
         "Cannot read calibration file FILE: key R: the rotation block of the transformation is "
         "a reflection."},
        {"nesting",
         {{"a.yml", "%YAML:1.0\nK1: " + std::string(100000, '[') + std::string(100000, ']')}},
         "Cannot read calibration file FILE: it nests deeper than any calibration file."},
        {"not a calibration",
         {{"a.yml", "just some words\n"}},
         "Cannot read calibration file FILE: it is not an OpenCV YAML, XML or JSON file, nor a "
         "camera chain."},
        {"camera model",
         {{"c.yaml", replaced(chain, "  camera_model: pinhole\n  intrinsics: [542",
                              "  camera_model: mei\n  intrinsics: [542")}},
         "Cannot read calibration file FILE: key cam1.camera_model is mei (pinhole, omni, ds or "
         "eucm expected)."},
        {"chain omni intrinsics count",
         {{"c.yaml", replaced(chain, "  camera_model: pinhole\n  intrinsics: [542",
                              "  camera_model: omni\n  intrinsics: [542")}},
         "Cannot read calibration file FILE: key cam1.intrinsics has 4 elements (5 expected)."},
        {"chain ds with a distortion",
         {{"c.yaml", replaced(chain, "  camera_model: pinhole\n  intrinsics: [542",
                              "  camera_model: ds\n  intrinsics: [0.1, 0.5, 542")}},
         "Cannot read calibration file FILE: key cam1.distortion_model is radtan (none expected "
         "for the ds camera model)."},
        {"chain fov count",
         {{"c.yaml", camera_chain("  camera_model: pinhole\n  intrinsics: [500, 501, 320, 240]\n"
                                  "  distortion_model: fov\n  distortion_coeffs: [0.9, 0.1]\n",
                                  "  camera_model: pinhole\n  intrinsics: [500, 501, 320, 240]\n")}},
         "Cannot read calibration file FILE: key cam0.distortion_coeffs has 2 elements (1 "
         "expected for the field_of_view model)."},
        {"chain omni xi out of range",
         {{"c.yaml", camera_chain("  camera_model: omni\n  intrinsics: [-0.5, 500, 501, 320, 240]\n",
                                  "  camera_model: pinhole\n  intrinsics: [500, 501, 320, 240]\n")}},
         "Cannot read calibration file FILE: key cam0.intrinsics has the unified model's xi -0.5 "
         "(xi >= 0 expected)."},

        // The odometry toolkit's JSON.
        {"odometry camera type",
         {{"t.json", replaced_last(tumvi, "\"camera_type\": \"ds\"", "\"camera_type\": \"kb8\"")}},
         "Cannot read calibration file FILE: key value0.intrinsics[1].camera_type is kb8 (ds, "
         "eucm, kb4, ucm, fov or pinhole expected)."},
        {"odometry missing parameter",
         {{"t.json", replaced(tumvi, "\"alpha\": 0.5925543396658507", "\"beta\": 0.59")}},
         "Cannot read calibration file FILE: key value0.intrinsics[1].intrinsics.alpha is "
         "missing."},
        {"odometry missing camera",
         {{"t.json", replaced(odometry_json(ucm, ucm),
                              ",\n   {\"px\": 0.1, \"py\": 0, \"pz\": 0, \"qx\": 0, \"qy\": 0, "
                              "\"qz\": 0, \"qw\": 1}",
                              "")}},
         "Cannot read calibration file FILE: key value0.T_imu_cam[1] is missing."},
        {"odometry quaternion",
         {{"t.json", odometry_json(ucm, ucm, "\"px\": 0.1, \"py\": 0, \"pz\": 0, \"qx\": 0, "
                                             "\"qy\": 0.6, \"qz\": 0, \"qw\": 0.81")}},
         "Cannot read calibration file FILE: key value0.T_imu_cam[1] has the quaternion qx qy qz "
         "qw of norm 1.00801786 (1 expected)."},
        {"odometry parameter out of range",
         {{"t.json", replaced(tumvi, "\"alpha\": 0.5931177593944744", "\"alpha\": 1.25")}},
         "Cannot read calibration file FILE: key value0.intrinsics[0].intrinsics has the "
         "double_sphere model's alpha 1.25 (0 <= alpha <= 1 expected)."},
        {"odometry resolution beyond 32 bits",
         {{"t.json", replaced(tumvi, "[512, 512],\n            [512, 512]",
                              "[512, 512],\n            [4294967808, 512]")}},
         "Cannot read calibration file FILE: key value0.resolution[1] has the number 4294967808, "
         "which OpenCV reads as 512 (write it with a decimal point)."},

        // OpenCV's omnidir module's xi beside K and D, and models by name.
        {"xi without its pair",
         {{"a.yml", kMinimal + "xi1: 1.1\n"}},
         "Cannot read calibration file FILE: key xi2 is missing (xi1 is given)."},
        {"omnidir coefficient count",
         {{"a.yml", kMinimal + "xi1: 1.1\nxi2: 1.0\nD2: [0.1, 0.01, 0, 0, 0.001]\n"}},
         "Cannot read calibration file FILE: key D2 has 5 elements (4 expected: k1 k2 p1 p2 "
         "beside xi2)."},
        {"extended unified beta",
         {{"a.yml", kMinimal + "distortion_model: extended_unified\nD2: [0.5, -1]\n"}},
         "Cannot read calibration file FILE: key D2 has the extended_unified model's beta -1 "
         "(beta > 0 expected)."},
        {"field of view w",
         {{"a.yml", kMinimal + "distortion_model: field_of_view\nD1: [3.5]\n"}},
         "Cannot read calibration file FILE: key D1 has the field_of_view model's w 3.5 (0 < w < "
         "pi expected)."},
        {"unknown model",
         {{"a.yml", kMinimal + "distortion_model: kannala\n"}},
         "Cannot read calibration file FILE: key distortion_model is kannala (standard, radtan, "
         "plumb_bob, fisheye, equidistant, unified, omni, double_sphere, ds, extended_unified, "
         "eucm, field_of_view or fov expected)."},
        {"chain missing key",
         {{"c.yaml", replaced(chain, "T_cn_cnm1", "T_other")}},
         "Cannot read calibration file FILE: key cam1.T_cn_cnm1 is missing."},
        {"chain non-finite",
         {{"c.yaml", replaced(chain, "-0.2786465601", ".inf")}},
         "Cannot read calibration file FILE: key cam0.distortion_coeffs has a non-finite "
         "element."},
        {"chain shape",
         {{"c.yaml", replaced(chain, "intrinsics: [536.4618664, ", "intrinsics: [")}},
         "Cannot read calibration file FILE: key cam0.intrinsics has 3 elements (4 expected)."},

        // Nesting the parsers see but a count could miss: closers the parser
        // skips (comments, quoted text, keys) must not make room for openers.
        {"nesting behind closers in a comment",
         {{"a.yml", "%YAML:1.0\n#" + closing + "\nK1: " + opening + closing + "\n"}},
         too_deep},
        {"nesting behind closers in a trailing comment",
         {{"a.yml", "%YAML:1.0\nK1: " + times("[ # ]\n  ", deep) + "1" + closing + "\n"}},
         too_deep},
        {"nesting behind closers in quoted text",
         {{"a.yml", "%YAML:1.0\nK1: " + times("[ \"]\", ", deep) + "1" + closing + "\n"}},
         too_deep},
        {"nesting behind closers in keys",
         {{"a.yml",
           "%YAML:1.0\nK1: " + times("{a]: ", deep) + "1" + std::string(deep, '}') + "\n"}},
         too_deep},
        {"block nesting on one line",
         {{"a.yml", "%YAML:1.0\nK1: " + times("a: ", deep) + "1\n"}},
         too_deep},
        {"block sequences on one line",
         {{"a.yml", "%YAML:1.0\nK1: " + times("- ", deep) + "1\n"}},
         too_deep},
        {"nesting behind closing tags in an XML comment",
         {{"a.xml", minimal_xml("<!-- " + times("</a>", deep) + " -->\n<Q>" + times("<a>", deep) +
                                times("</a>", deep) + "</Q>\n")}},
         too_deep},
        {"nesting behind closers in a JSON comment",  // OpenCV's JSON parser goes deeper
         {{"a.json", minimal_json(",\n  /* " + times(closing, 4) +
                                  " */ \"Q\": " + times(opening, 4) + times(closing, 4))}},
         too_deep},
        {"camera chain nesting behind closers in a comment",
         {{"c.yaml",
           "# " + closing + "\n" +
               replaced(chain, "rostopic: /cam0/image_raw", "rostopic: " + opening + closing)}},
         too_deep},

        // A key a file gives twice: the parsers keep both, a lookup finds the first.
        {"repeated key",
         {{"a.yml", stereo + "T: [1, 2, 3]\n"}},
         "Cannot read calibration file FILE: key T is given more than once."},
        {"repeated key in XML",
         {{"a.xml", minimal_xml("<R>0 1 0 1 0 0 0 0 1</R>\n")}},
         "Cannot read calibration file FILE: key R is given more than once."},
        {"repeated key in JSON",
         {{"a.json", minimal_json(",\n  \"K2\": [600, 0, 342, 0, 600, 235, 0, 0, 1]")}},
         "Cannot read calibration file FILE: key K2 is given more than once."},
        {"repeated key in a matrix",
         {{"a.yml", replaced(stereo, "K1: !!opencv-matrix\n   rows: 3\n",
                             "K1: !!opencv-matrix\n   rows: 3\n   rows: 3\n")}},
         "Cannot read calibration file FILE: key K1.rows is given more than once."},
        {"chain repeated key",
         {{"c.yaml", replaced(chain, "  rostopic: /cam0/image_raw\n",
                              "  rostopic: /cam0/image_raw\n  intrinsics: [1, 1, 1, 1]\n")}},
         "Cannot read calibration file FILE: key cam0.intrinsics is given more than once."},
        {"chain repeated camera",
         {{"c.yaml", chain + "cam0:\n  camera_model: pinhole\n"}},
         "Cannot read calibration file FILE: key cam0 is given more than once."},

        // Empty lists: no part of a calibration is one (no D1 is no distortion).
        {"empty distortion",
         {{"a.yml", kMinimal + "D1: []\n"}},
         "Cannot read calibration file FILE: key D1 is an empty list."},
        {"empty translation",
         {{"a.yml", replaced(kMinimal, "T: [-3.3, 0, 0]", "T: []")}},
         "Cannot read calibration file FILE: key T is an empty list."},
        {"empty rotation vector",
         {{"a.yml", replaced(kMinimal, "R: [1, 0, 0, 0, 1, 0, 0, 0, 1]", "om: []")}},
         "Cannot read calibration file FILE: key om is an empty list."},
        {"empty image size",
         {{"a.yml", kMinimal + "image_size: []\n"}},
         "Cannot read calibration file FILE: key image_size is an empty list."},
        {"empty image width",
         {{"a.yml", kMinimal + "image_width: []\nimage_height: 480\n"}},
         "Cannot read calibration file FILE: key image_width is an empty list."},
        {"empty row",
         {{"a.yml", replaced(kMinimal, "T: [-3.3, 0, 0]", "T: [[]]")}},
         "Cannot read calibration file FILE: key T has an empty row."},

        // An OpenCV matrix whose shape its data does not fill.
        {"huge matrix shape",
         {{"a.yml", replaced(stereo, "K1: !!opencv-matrix\n   rows: 3\n   cols: 3",
                             "K1: !!opencv-matrix\n   rows: 100000\n   cols: 100000")}},
         "Cannot read calibration file FILE: key K1 is not a matrix (it is 100000 x 100000, but "
         "its data has 9 elements)."},

        // Whole numbers OpenCV does not read as written.
        {"focal length beyond 32 bits",
         {{"a.yml", replaced(kMinimal, "K1: [536,", "K1: [4294967832,")}},
         "Cannot read calibration file FILE: key K1 has the number 4294967832, which OpenCV reads "
         "as 536 (write it with a decimal point)."},
        {"number beyond 64 bits",
         {{"a.yml", replaced(kMinimal, "T: [-3.3,", "T: [99999999999999999999999,")}},
         "Cannot read calibration file FILE: key T has the number 99999999999999999999999, which "
         "OpenCV reads as -1 (write it with a decimal point)."},
        {"matrix rows beyond 32 bits",
         {{"a.yml", replaced(stereo, "K1: !!opencv-matrix\n   rows: 3",
                             "K1: !!opencv-matrix\n   rows: 4294967299")}},
         "Cannot read calibration file FILE: key K1 has the number 4294967299, which OpenCV reads "
         "as 3 (write it with a decimal point)."},
        {"octal number",
         {{"a.yml", kMinimal + "image_width: 0640\nimage_height: 480\n"}},
         "Cannot read calibration file FILE: key image_width has the number 0640, which OpenCV "
         "reads as 416 (write it with a decimal point)."},
        {"image width beyond 32 bits in XML",
         {{"a.xml", minimal_xml("<image_width>4294967936</image_width>\n"
                                "<image_height>480</image_height>\n")}},
         "Cannot read calibration file FILE: key image_width has the number 4294967936, which "
         "OpenCV reads as 640 (write it with a decimal point)."},
        {"focal length beyond 32 bits in JSON",
         {{"a.json", replaced(minimal_json(""), "\"K2\": [536,", "\"K2\": [4294967832,")}},
         "Cannot read calibration file FILE: key K2 has the number 4294967832, which OpenCV reads "
         "as 536 (write it with a decimal point)."},

        // Image sizes past what any image can have.
        {"image side",
         {{"a.yml", kMinimal + "image_size: [65536, 65536]\n"}},
         "Cannot read calibration file FILE: key image_size is 65536 x 65536 pixels, " +
             too_large_image},
        {"image area",
         {{"a.yml", kMinimal + "image_width: 40000\nimage_height: 40000\n"}},
         "Cannot read calibration file FILE: keys image_width and image_height give 40000 x 40000 "
         "pixels, " +
             too_large_image},
        {"chain resolution",
         {{"c.yaml", replaced(chain, "resolution: [640, 480]\n  rostopic: /cam0",
                              "resolution: [65536, 65536]\n  rostopic: /cam0")}},
         "Cannot read calibration file FILE: key cam0.resolution is 65536 x 65536 pixels, " +
             too_large_image},

        {"chain last row",
         {{"c.yaml", replaced(chain, "  - [0, 0, 0, 1]", "  - [5, 7, 9, 2]")}},
         "Cannot read calibration file FILE: key cam1.T_cn_cnm1 has the last row [5, 7, 9, 2] "
         "([0, 0, 0, 1] expected)."},

        // Sizes: refused before parsing.
        {"file size",
         {{"a.yml", padded}},
         "Cannot read calibration file FILE: it is " + std::to_string(padded.size()) +
             " bytes, larger than any calibration file (at most 4 MiB)."},
        {"chain size",
         {{"c.yaml", padded_chain}},
         "Cannot read calibration file FILE: it is " + std::to_string(padded_chain.size()) +
             " bytes, larger than any camera chain (at most 256 KiB)."},
    };
    // Each case gets a fresh folder, so one case's files never meet another's.
    for (const BadCase& bad : cases) {
        SCOPED_TRACE(bad.name);
        ScratchDir dir;
        std::vector<std::string> paths;
        for (const auto& [name, content] : bad.files) {
            // write_file returns the path it wrote; paths keep the files' order, so the last one
            // is what FILE stands for.
            paths.push_back(write_file(dir.file(name), content));
        }
        // The paths are known only at run time, so the FILE and DIR placeholders are filled in
        // here.
        std::string expected = replaced(bad.expected, "FILE", paths.back());
        expected = replaced(expected, "DIR", dir.path().string());
        ::testing::internal::CaptureStderr();
        // message stays empty when nothing is thrown, so a bad file that loads fails the
        // comparison.
        std::string message;
        try {
            load_calibration_files(paths);
        } catch (const CalibrationError& error) {
            message = error.what();
        }
        EXPECT_EQ(message, expected);
        // An empty capture shows that neither the loader nor OpenCV's parsers wrote warnings of
        // their own.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    }
}

// The batch tool allocates matrices with the huge-page allocator, which throws
// std::bad_alloc where OpenCV's own throws cv::Exception: a shape of a million
// by a million must be refused before anything is allocated, not end as "out
// of memory".
TEST(CalibrationFiles, HugeMatrixShapeIsRefusedBeforeAnyAllocation) {
    ScratchDir dir;
    const std::string path = write_file(
        dir.file("a.yml"), replaced(testing::read_file(raw("stereo.yml")),
                                    "K1: !!opencv-matrix\n   rows: 3\n   cols: 3",
                                    "K1: !!opencv-matrix\n   rows: 1000000\n   cols: 1000000"));
    // Kept so the process-wide default allocator can be restored for later tests.
    cv::MatAllocator* const standard = cv::Mat::getDefaultAllocator();
    // From here on, matrix allocations use the huge-page allocator.
    use_huge_pages_for_images();
    std::string message;
    try {
        load_calibration_files({path});
    } catch (const CalibrationError& error) {
        message = error.what();
    } catch (const std::bad_alloc&) {
        message = "std::bad_alloc";
    }
    // Restored after either catch path and before the check, so a failing expectation still leaves
    // the standard allocator in place.
    cv::Mat::setDefaultAllocator(standard);
    EXPECT_EQ(message, "Cannot read calibration file " + path +
                           ": key K1 is not a matrix (it is 1000000 x 1000000, but its data has 9 "
                           "elements).");
}

// Valid files that a nesting count, a number check or the format's
// recognition could take for bad ones.
TEST(CalibrationFiles, HarmlessOddsAndEndsAreAccepted) {
    const StereoCalibration reference = load_calibration_files({raw("stereo.yml")});
    ScratchDir dir;
    // Brackets in comments and quoted text; long-hand nesting; a key the
    // loader ignores that holds a number OpenCV misreads (only the keys it
    // reads are checked); a "cam0" that is no top-level key.
    std::string notes;
    // A hundred ignored keys whose quoted values and trailing comments hold '[' with no matching
    // ']'.
    for (int i = 0; i < 100; ++i) {
        notes += "note" + std::to_string(i) + ": \"[x\"  # and [y\n";
    }
    // Three hundred comment lines with an unmatched '[', K1 as nested rows with a comment inside,
    // K2 as the long-hand rows/cols/dt/data mapping, R as a tagged matrix, frame_count past 32
    // bits and cam0 only as a nested key.
    const std::string yaml =
        "%YAML:1.0\n" + times("# [a comment with an opening bracket\n", 300) +
        "K1: [[536, 0, 342],  # row [0]\n     [0, 536, 235],\n     [0, 0, 1]]\n"
        "K2: {rows: 3, cols: 3, dt: d, data: [536, 0, 342, 0, 536, 235, 0, 0, 1]}\n" +
        notes +
        "R: !!opencv-matrix\n   rows: 3\n   cols: 3\n   dt: d\n   data: [1, 0, 0, 0, 1, 0, 0, 0, "
        "1]\n"
        "T: [-3.3, 0, 0]\nframe_count: 99999999999\ncameras: { cam0: 1 }\n"
        "image_width: 640\nimage_height: 480\n";
    const StereoCalibration loaded = load_calibration_files({write_file(dir.file("a.yml"), yaml)});
    EXPECT_EQ(loaded.K1.at<double>(0, 2), 342.0);
    EXPECT_EQ(loaded.K2.at<double>(1, 1), 536.0);
    EXPECT_EQ(loaded.T.at<double>(0, 0), -3.3);
    EXPECT_EQ(loaded.image_size, cv::Size(640, 480));
    // The largest image there can be.
    EXPECT_EQ(load_calibration_files(
                  {write_file(dir.file("b.yml"), kMinimal + "image_size: [65535, 16384]\n")})
                  .image_size,
              cv::Size(65535, 16384));
    // XML and JSON with comments that hold closers, and bracketed strings.
    const StereoCalibration xml = load_calibration_files(
        {write_file(dir.file("c.xml"),
                    minimal_xml("<!-- </K1> </opencv_storage> -->\n<note>\"[x\"</note>\n"))});
    // The XML comment holds closing tags for K1 and the root, and a note holds an unmatched '[';
    // the values must still load.
    EXPECT_EQ(xml.K1.at<double>(0, 0), 536.0);
    // JSON with a // comment of closers, an escaped quote inside a string and a number past 32
    // bits under an ignored key.
    const StereoCalibration json = load_calibration_files(
        {write_file(dir.file("d.json"),
                    minimal_json(",\n  // ]]}\n  \"note\": \"]]}\\\"\", \"big\": 99999999999"))});
    EXPECT_EQ(json.T.at<double>(0, 0), -3.3);
    // A camera chain with comments before its first camera.
    const std::string chain =
        "# a rig [two cameras]\n---\n" + testing::read_file(raw("camchain.yaml"));
    // A comment line and a "---" document marker before cam0 must not stop the file being read as
    // a camera chain.
    EXPECT_EQ(load_calibration_files({write_file(dir.file("e.yaml"), chain)}).K1.at<double>(0, 0),
              536.4618664);
    (void)reference;
}

#if !defined(__SANITIZE_ADDRESS__)
// A FileStorage file is told from a camera chain by its first bytes and
// top-level keys, not by parsing it whole with yaml-cpp (which takes some
// 250 bytes of memory per byte of such a list): a file just under the size
// limit loads in 256 MB more address space than the test has.
TEST(CalibrationFiles, FileStorageFilesAreNotParsedAsCameraChains) {
    // A file just under 4 MiB without a %YAML line must load in a child process whose address
    // space is capped at 256 MiB above its starting size.
    ScratchDir dir;
    const std::string stereo = testing::read_file(raw("stereo.yml"));
    // No "%YAML" line, as YAML from other tools, and a long list under an
    // ignored key: 4 MiB in all.
    const std::string list =
        "points: [" + times("1,", ((4u << 20) - stereo.size()) / 2 - 16) + "1]\n";
    const std::string path =
        write_file(dir.file("a.yml"), stereo.substr(stereo.find('\n') + 1) + list);
    // Staying within 4 MiB keeps the size check from refusing the file before the format is
    // decided.
    ASSERT_LE(testing::read_file(path).size(), 4u << 20);
    // Flushes stdio buffers, so the child cannot write the parent's pending output a second time.
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        long pages = 0;
        // The first field of /proc/self/statm is the process's total virtual size in pages.
        std::FILE* statm = std::fopen("/proc/self/statm", "r");
        if (!statm || std::fscanf(statm, "%ld", &pages) != 1) {
            _exit(4);
        }
        std::fclose(statm);
        // The child's current size plus 256 MiB: room for an ordinary load but not for a whole
        // yaml-cpp parse of the list.
        const rlim_t limit =
            static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (rlim_t{256} << 20);
        const rlimit address_space{limit, limit};
        setrlimit(RLIMIT_AS, &address_space);
        try {
            // _exit ends the child without the test framework's exit handlers; the codes are 0
            // (loaded with 640 × 480), 1 (wrong size), 2 (CalibrationError), 3 (any other
            // exception, such as std::bad_alloc) and 4 (statm unreadable).
            _exit(load_calibration_files({path}).image_size == cv::Size(640, 480) ? 0 : 1);
        } catch (const CalibrationError&) {
            _exit(2);
        } catch (...) {
            _exit(3);
        }
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child ended by a signal is reported with the signal's number.
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    // Only exit code 0, a load giving 640 × 480, passes.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

}  // namespace
}  // namespace rectify
