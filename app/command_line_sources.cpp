/*
 * Turns a parsed batch command line into the two inputs of a run: a stereo calibration and a list
 * of image pairs. Each function uses the first source the line names, in a fixed order, and
 * ignores any later one.
 */
#include "app/command_line_sources.hpp"

#include "calibration/calibration_files.hpp"
#include "calibration/camera_info.hpp"

namespace rectify {

// The calibration, and with camera_info files the rectification they give.
StereoCalibration load_calibration(const BatchCommandLine& line, RectifyOptions& options) {
    if (!line.calibration_files.empty()) {
        return load_calibration_files(line.calibration_files);
    }
    // Only the camera_info source writes into options, storing the rectification those files
    // carry; the calibration-file and text sources leave options as they were.
    if (!line.left_camera_info.empty()) {
        CameraInfoPair pair = load_camera_info(line.left_camera_info, line.right_camera_info);
        options.given = pair.rectification;
        return pair.calibration;
    }
    return load_calibration_text(line.transformation, line.left_intrinsics,
                                 line.right_intrinsics);
}

PairList pair_source(const BatchCommandLine& line) {
    const bool frames = line.outputs.frames.has_value();
    if (!line.pairs_file.empty()) {
        return PairList::from_file(line.pairs_file, frames);
    }
    if (!line.frame_folder.empty()) {
        return PairList::from_pairs(frame_folder(line.frame_folder));
    }
    // Without a pairs file, a frame folder or a left folder, the pairs written on the line itself
    // are used.
    return PairList::from_pairs(line.left_folder.empty()
                                    ? line.pairs
                                    : pair_folders(line.left_folder, line.right_folder));
}

}  // namespace rectify
