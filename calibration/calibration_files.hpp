#pragma once
// Loading a stereo calibration from any of the files that hold one:
//
// - OpenCV FileStorage files (YAML, XML or JSON), one or several, their keys
//   merged: K1 | M1 | cameraMatrix1 and K2 | M2 | cameraMatrix2 (3 x 3);
//   D1 | distCoeffs1 and D2 | distCoeffs2 (optional, none meaning no
//   distortion; 4, 5, 8, 12 or 14 coefficients, 1 x N or N x 1); R (3 x 3) or
//   a rotation vector om | rvec (3 elements); T (3 elements), with
//   X_right = R X_left + T; optionally image_width and image_height, or
//   image_size ([width, height]); optionally distortion_model: fisheye (or
//   equidistant) for 4-coefficient fisheye lenses on both cameras, radtan,
//   plumb_bob or standard for the standard model (the default), unified (omni:
//   D xi k1 k2 p1 p2), double_sphere (ds: xi alpha), extended_unified (eucm:
//   alpha beta) or field_of_view (fov: w); or xi1 and xi2 (numbers or 1 x 1)
//   beside D1 and D2 of k1 k2 p1 p2 (or none) for the unified model as
//   OpenCV's omnidir module writes it. Matrices may
//   be OpenCV matrices or plain (nested) sequences of numbers; other keys are
//   ignored. A key that more than one file gives (or one file under two
//   names), and any key a file (or an OpenCV matrix in it) gives twice, is
//   refused rather than silently overridden. An empty list is refused too
//   (leaving D1 or D2 out is how a file says there is no distortion), and so
//   is a whole number OpenCV would read as another (beyond 32 bits, octal or
//   hexadecimal: 4294967832 reads as 536) in a key that is read.
// - A robotics toolbox camera-chain YAML, recognised by a top-level line
//   "cam0:" in a file that does not start with "%YAML", '<' or '{' (it holds
//   the whole calibration, so it comes alone): camera_model pinhole,
//   intrinsics [fu, fv, pu, pv], distortion_model radtan | equidistant |
//   fov | none, distortion_coeffs; or camera_model omni, intrinsics [xi, fu,
//   fv, pu, pv], distortion_model radtan (k1 k2 p1 p2) | none; ds, [xi,
//   alpha, fu, fv, pu, pv]; eucm, [alpha, beta, fu, fv, pu, pv] (those two
//   with distortion_model none or none given); resolution [w, h], and
//   cam1.T_cn_cnm1 (4 x 4, carrying cam0 coordinates into cam1 coordinates,
//   its last row [0, 0, 0, 1] to 1e-9).
// - A visual-inertial odometry toolkit's JSON, recognised by a top-level
//   "value0" object with "intrinsics" (it too comes alone):
//   value0.intrinsics[i] {camera_type ds | eucm | kb4 | ucm | fov | pinhole,
//   intrinsics {fx, fy, cx, cy, then xi alpha | alpha beta | k1 k2 k3 k4 |
//   alpha (extended unified with beta 1) | w | nothing}},
//   value0.resolution[i] [w, h] (optional), value0.T_imu_cam[i] {px, py, pz,
//   qx, qy, qz, qw}: camera i to the IMU, its quaternion's norm 1 to 1e-3.
//   Cameras 0 and 1 are the pair; other keys are ignored.
// - The six-argument tool's three text files, through its readers.
//
// Files are read whole before parsing: at most 4 MiB (camera chains 256 KiB;
// real calibrations are a few KB), and nesting no deeper than the parsers can
// safely follow (calibration_text.hpp). An image size is at most 65535 pixels
// a side and 2^30 pixels in all. Every source passes check_calibration and
// needs finite distortion coefficients, the wide-angle models' within their
// ranges (calibration_source.hpp). A failure is one line naming the file
// and the key, e.g.
// "Cannot read calibration file stereo.yml: key D1 has 3 elements (4, 5, 8,
// 12 or 14 expected).", thrown as a CalibrationError; nothing from the
// parsing libraries reaches the message or the terminal.

#include <stdexcept>
#include <string>
#include <vector>

#include "geometry/stereo_calibration.hpp"

namespace rectify {

// what(): the one line, ending in a full stop, without a line end.
class CalibrationError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// FileStorage files (merged) or one camera-chain file. Throws CalibrationError.
StereoCalibration load_calibration_files(const std::vector<std::string>& paths);

// The six-argument tool's T.txt, K_left.txt and K_right.txt. The values keep
// the readers' float precision, so the geometry sees exactly what
// stereo-rectify sees. Throws CalibrationError with the readers' own lines
// ("Cannot open file K_left.txt.") or the calibration check's ("Cannot rectify
// with the calibration in T.txt: ...").
StereoCalibration load_calibration_text(const std::string& transformation_path,
                                        const std::string& left_intrinsics_path,
                                        const std::string& right_intrinsics_path);

}  // namespace rectify
