// stereo-rectify-inspect: describes what stereo-rectify computes for the same
// six arguments, as a report and, on request, a cameras file, a preview and an
// anaglyph. Exit status 0 on success, 1 for a failed run, 2 for a usage error.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core/utils/logger.hpp>

#include "imaging/huge_page_allocator.hpp"
#include "imagefiles/signal_cleanup.hpp"
#include "single_pair/rig_inspection.hpp"
#include "single_pair/rig_report.hpp"

namespace {

// Printed verbatim to standard output for --help, with exit status 0, before any setting is
// changed or any file is read.
constexpr const char* kHelp =
    "Usage: stereo-rectify-inspect [options] [--] <transformation> <left_intrinsics>\n"
    "           <right_intrinsics> <left_image> <right_image> <scale_factor>\n"
    "       stereo-rectify-inspect --calibration FILE [options] LEFT RIGHT SCALE\n"
    "       stereo-rectify-inspect --camera-info LEFT.yaml RIGHT.yaml [options] LEFT RIGHT SCALE\n"
    "\n"
    "Computes what stereo-rectify computes for the same six arguments, or what\n"
    "stereo-rectify-batch computes for a calibration of its own (lens distortion\n"
    "included), and prints a report of the rectified pair on standard output.\n"
    "Writes nothing unless asked.\n"
    "\n"
    "Options (before the arguments; \"--\" ends them):\n"
    "  --calibration FILE   OpenCV FileStorage YAML, XML or JSON, or a camera chain\n"
    "                       (repeat to merge files), as stereo-rectify-batch takes it\n"
    "  --camera-info LEFT.yaml RIGHT.yaml  ROS camera_info files, R and P as given\n"
    "  --view V             with a calibration: full (default), valid or nominal\n"
    "  --projection P       with a calibration: planar (default) or spherical (full and\n"
    "                       valid views), as stereo-rectify-batch takes it\n"
    "  --no-zero-disparity  with a calibration: each image placed on its own\n"
    "  --cameras FILE.yml   write image_size, H1, H2, P1, P2, R1, R2, Q, baseline and\n"
    "                       degenerate_rule_applied (cv::FileStorage YAML)\n"
    "  --preview FILE.png   write both outputs side by side with guide lines every 32 rows\n"
    "  --anaglyph FILE.png  write both outputs overlaid, left in red, right in cyan\n"
    "  --json               print the report as one JSON object\n"
    "  --verbose            print the run's progress on standard error\n"
    "  --help               print this help\n"
    "\n"
    "Exit status: 0 success, 1 failed run, 2 usage error.\n";

// Both requests are filled while the options are parsed, and has_rig decides which one main runs.
// File options and --json are stored only in request; parse_rig_arguments copies them into rig.
struct CommandLine {
    rectify::InspectRequest request;
    rectify::RigInspectRequest rig;  // with --calibration or --camera-info
    bool help = false;
    bool verbose = false;
    // True once any --calibration or --camera-info has been given. This switches the positional
    // parse from six arguments to LEFT RIGHT SCALE.
    bool has_rig() const { return !rig.calibration_files.empty() || !rig.left_camera_info.empty(); }
};

// The option's target when arg names one that takes a file, else nullptr.
std::string* file_option(std::string_view name, CommandLine& line) {
    if (name == "--cameras") {
        return &line.request.cameras_path;
    }
    if (name == "--preview") {
        return &line.request.preview_path;
    }
    if (name == "--anaglyph") {
        return &line.request.anaglyph_path;
    }
    return nullptr;
}

// The rig's form: LEFT RIGHT SCALE after the options.
std::string parse_rig_arguments(const std::vector<std::string>& positionals, CommandLine& line) {
    // The option conflicts are checked before the positionals, so a conflict is reported even when
    // the argument count is also wrong.
    if (!line.rig.calibration_files.empty() && !line.rig.left_camera_info.empty()) {
        return "give --calibration or --camera-info, not both";
    }
    // Spherical projection is refused with the nominal view or with camera_info input, whichever
    // order the options came in.
    if (line.rig.options.projection == rectify::Projection::spherical &&
        (line.rig.options.view == rectify::View::nominal || !line.rig.left_camera_info.empty())) {
        return "--projection spherical takes a calibration and the full or valid view";
    }
    if (positionals.size() != 3) {
        return "expected LEFT RIGHT SCALE after the options, got " +
               std::to_string(positionals.size()) + " arguments";
    }
    // Unlike the six-argument form, the scale is parsed strictly. end left at the start means
    // there were no digits, and any character after the number is refused. !(scale > 0) also
    // catches NaN. For example, '0.5x' stops at 'x' and fails, and '1e400' gives infinity and
    // fails.
    char* end = nullptr;
    const double scale = std::strtod(positionals[2].c_str(), &end);
    if (end == positionals[2].c_str() || *end != '\0' || !(scale > 0) || !std::isfinite(scale)) {
        return "the scale must be a positive number, not '" + positionals[2] + "'";
    }
    line.rig.left_image = positionals[0];
    line.rig.right_image = positionals[1];
    line.rig.options.scale = scale;
    // Copied only after every check has passed, so the rig request holds output paths only for a
    // valid command line.
    line.rig.cameras_path = line.request.cameras_path;
    line.rig.preview_path = line.request.preview_path;
    line.rig.anaglyph_path = line.request.anaglyph_path;
    line.rig.json = line.request.json;
    return {};
}

// Fills line from argv; returns the usage error, or an empty string.
std::string parse_command_line(int argc, char** argv, CommandLine& line) {
    // i outlives the loop. Where it stops marks the first positional argument, whether the loop
    // broke at '--', stopped at a non-option, or ran out of arguments.
    int i = 1;
    for (; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        // An empty argument, a lone '-' and anything not starting with '-' are positional. From
        // there on, no later argument is read as an option.
        if (arg.size() < 2 || arg[0] != '-') {
            break;  // the first positional argument ends the options
        }
        // --help only sets a flag and parsing goes on. A later malformed option is still a usage
        // error, but the positionals are not checked.
        if (arg == "--help" || arg == "-h") {
            line.help = true;
        } else if (arg == "--projection") {
            // A missing value becomes an empty string, which fails the check below and is reported
            // as ''.
            const std::string value = i + 1 < argc ? argv[++i] : "";
            if (value != "planar" && value != "spherical") {
                return "--projection takes planar or spherical, not '" + value + "'";
            }
            line.rig.options.projection =
                value == "planar" ? rectify::Projection::planar : rectify::Projection::spherical;
        } else if (arg == "--calibration" || arg == "--view") {
            // An empty next argument counts as missing. The value is not checked for a leading
            // '-', so '--view --json' reports --json as a bad view name.
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                return std::string(arg) + " needs a value";
            }
            const std::string value = argv[++i];
            if (arg == "--calibration") {
                // Each --calibration appends one file, so repeating the option gives several
                // files.
                line.rig.calibration_files.push_back(value);
            } else if (value == "full" || value == "valid" || value == "nominal") {
                line.rig.options.view = value == "full"    ? rectify::View::full
                                        : value == "valid" ? rectify::View::valid
                                                           : rectify::View::nominal;
            } else {
                return "--view takes nominal, full or valid, not '" + value + "'";
            }
        } else if (arg == "--camera-info") {
            // With i at the option, both values must exist: for 'prog --camera-info a b', argc is
            // 4, i is 1, and i + 2 = 3 is below 4.
            if (i + 2 >= argc) {
                return "--camera-info needs the left and the right camera_info file";
            }
            // A repeated --camera-info replaces the earlier pair, and neither file name is checked
            // for being empty.
            line.rig.left_camera_info = argv[++i];
            line.rig.right_camera_info = argv[++i];
        } else if (arg == "--no-zero-disparity") {
            line.rig.options.zero_disparity = false;
        } else if (arg == "--json") {
            line.request.json = true;
        } else if (arg == "--verbose") {
            line.verbose = true;
        } else {
            // Any other option is tried as a file option. find gives npos without '=', and
            // substr(0, npos) then keeps the whole argument as the name.
            const size_t equals = arg.find('=');
            std::string* target = file_option(arg.substr(0, equals), line);
            if (target == nullptr) {
                return "unknown option " + std::string(arg);
            }
            // With '=', the value is the rest of the argument, even if empty. Otherwise the next
            // argument is taken whatever it is, so '--preview --json' names a file '--json'.
            if (equals != std::string_view::npos) {
                *target = arg.substr(equals + 1);
            } else if (i + 1 < argc) {
                *target = argv[++i];
            }
            if (target->empty()) {
                return "option " + std::string(arg.substr(0, equals)) + " needs a file name";
            }
        }
    }
    if (line.help) {
        return {};
    }
    // Everything from i on is positional, including arguments that start with '-' after '--' or
    // after the first positional.
    const std::vector<std::string> positionals(argv + i, argv + argc);
    if (line.has_rig()) {
        return parse_rig_arguments(positionals, line);
    }
    // Exactly six are required. Fewer or more is a usage error.
    if (positionals.size() != 6) {
        return "expected 6 arguments after the options, got " + std::to_string(positionals.size());
    }
    rectify::RunArguments& arguments = line.request.arguments;
    arguments.transformation_path = positionals[0];
    arguments.left_intrinsics_path = positionals[1];
    arguments.right_intrinsics_path = positionals[2];
    arguments.left_image_path = positionals[3];
    arguments.right_image_path = positionals[4];
    // Read as stereo-rectify reads it (atof), so that both compute the same.
    arguments.scale_factor = std::atof(positionals[5].c_str());
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    CommandLine line;
    // Usage errors go to standard error with status 2 before --help is looked at. So a malformed
    // option wins over --help, but --help wins over a wrong positional count.
    const std::string problem = parse_command_line(argc, argv, line);
    if (!problem.empty()) {
        std::fprintf(stderr, "stereo-rectify-inspect: %s (see --help)\n", problem.c_str());
        return 2;
    }
    if (line.help) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    // Failures are reported as one line each; the image library's log would
    // only add noise around them.
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    // Process-wide settings are made only once the command line has parsed cleanly and no help was
    // asked for.
    rectify::use_huge_pages_for_images();
    rectify::remove_temporaries_on_signals();

    rectify::StderrReporter reporter(line.verbose);
    std::string report;
    // The rig form runs inspect_rig, the six-argument form inspect_pair. On failure main prints
    // nothing more of its own and exits with 1.
    if (line.has_rig() ? !rectify::inspect_rig(line.rig, reporter, report)
                       : !rectify::inspect_pair(line.request, reporter, report)) {
        return 1;
    }
    // The report is built whole in memory and written only after a successful run, so a failed run
    // leaves standard output empty.
    std::fwrite(report.data(), 1, report.size(), stdout);
    // A write error still held in the stdio buffer shows up only when flushing. It turns an
    // otherwise successful run into status 1.
    if (std::fflush(stdout) != 0) {
        std::fputs("stereo-rectify-inspect: cannot write the report.\n", stderr);
        return 1;
    }
    return 0;
}
