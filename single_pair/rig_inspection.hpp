#pragma once
// stereo-rectify-inspect for a real rig: a calibration from any of the batch
// tool's sources (lens distortion included) and the pair the batch tool would
// make of two images, as the same report, cameras file and pictures.

#include <string>
#include <vector>

#include "calibration/reporter.hpp"
#include "core/rectifier.hpp"

namespace rectify {

struct RigInspectRequest {
    std::vector<std::string> calibration_files;  // FileStorage files or a camera chain
    std::string left_camera_info, right_camera_info;  // or ROS camera_info files
    std::string left_image, right_image;
    RectifyOptions options;                      // the scale included
    std::string cameras_path, preview_path, anaglyph_path;  // empty: not written
    bool json = false;
};

// Loads, rectifies and reports; any failure is one line, and false.
bool inspect_rig(const RigInspectRequest& request, Reporter& reporter, std::string& report_text);

}  // namespace rectify
