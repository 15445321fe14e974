/*
 * Parses the batch tool's and the check tool's command lines into a BatchCommandLine, returning an
 * empty string on success or the message for the first problem found. The main loop sorts each
 * argument into one of several kinds: positional paths, flags without a value, --camera-info with
 * its two paths, --preview with an optional number, and options with a value, which parse_option
 * handles. In the check tool, the options that write or shape files are refused, and --report,
 * --refine and --max-dy are accepted. After the loop, help or version ends parsing without further
 * checks. Otherwise the positionals become pairs and check_sources checks the options against each
 * other.
 */
#include "app/batch_command_line.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <string_view>

namespace rectify {

namespace {

// Succeeds only when strtod consumes the whole text with no range error and the value is finite.
// "2.5" passes; "2.5x", "" and "inf" fail. Leading whitespace is skipped by strtod.
bool parse_number(const std::string& text, double& value) {
    char* end = nullptr;
    errno = 0;
    value = std::strtod(text.c_str(), &end);
    return !text.empty() && end == text.c_str() + text.size() && errno == 0 && std::isfinite(value);
}

// Parsed as a double first, so "7.0" gives 7 and "1e2" gives 100, while "7.5" and "256" fail.
bool parse_level(const std::string& text, int& level) {
    double value = 0;
    if (!parse_number(text, value) || value != std::floor(value) || value < 0 || value > 255) {
        return false;
    }
    level = static_cast<int>(value);
    return true;
}

// The batch tool's options that write files or shape them, which the check
// tool has no use for.
bool batch_only(const std::string& name) {
    static const char* const names[] = {"--output-dir", "--format", "--jpeg-quality", "--cameras",
                                        "--maps", "--write-camera-info", "--fill", "--shard",
                                        "--mask", "--resume", "--join", "--preview"};
    for (const char* n : names) {
        if (name == n) {
            return true;
        }
    }
    return false;
}

// --report, --refine and --max-dy; false for any other option.
bool parse_check_option(const std::string& name, const std::string& value, BatchCommandLine& line,
                        std::string& problem) {
    // Returns true whenever the name is one of the three, even when problem is set. The caller
    // returns problem, which is empty on success.
    if (name == "--max-dy") {
        if (!parse_number(value, line.max_dy) || !(line.max_dy >= 0)) {
            problem = "--max-dy takes a number of pixels from 0, not '" + value + "'";
        }
    } else if (name == "--report" || name == "--refine") {
        // On a repeat the value is still stored, but the returned problem ends parsing.
        std::string& path = name == "--report" ? line.report_folder : line.refine_path;
        if (!path.empty()) {
            problem = name + " is given twice";
        }
        path = value;
    } else {
        return false;
    }
    return true;
}

std::string parse_option(const std::string& name, const std::string& value, BatchCommandLine& line) {
    RectifyOptions& options = line.options;
    // In the check tool, batch-only names are unknown and check options return at once. Other
    // names fall through to the shared options below.
    if (line.check_tool) {
        std::string problem;
        if (batch_only(name)) {
            return "unknown option " + name;
        }
        if (parse_check_option(name, value, line, problem)) {
            return problem;
        }
    }
    if (name == "--projection") {
        if (value != "planar" && value != "spherical") {
            return "--projection takes planar or spherical, not '" + value + "'";
        }
        options.projection = value == "planar" ? Projection::planar : Projection::spherical;
    } else if (name == "--view") {
        const std::map<std::string, View> views = {
            {"nominal", View::nominal}, {"full", View::full}, {"valid", View::valid}};
        if (!views.contains(value)) {
            return "--view takes nominal, full or valid, not '" + value + "'";
        }
        options.view = views.at(value);
    } else if (name == "--interpolation") {
        const std::map<std::string, Interpolation> kernels = {
            {"nearest", Interpolation::nearest},
            {"linear", Interpolation::linear},
            {"cubic", Interpolation::cubic},
            {"lanczos", Interpolation::lanczos}};
        if (!kernels.contains(value)) {
            return "--interpolation takes nearest, linear, cubic or lanczos, not '" + value + "'";
        }
        options.interpolation = kernels.at(value);
    } else if (name == "--scale") {
        // The text is kept as typed in scale_text beside the parsed number.
        if (!parse_number(value, options.scale) || !(options.scale > 0)) {
            return "--scale takes a positive number, not '" + value + "'";
        }
        line.scale_text = value;
    } else if (name == "--fill") {
        // Split at the first comma: "10,20" gives left 10 and right 20. "10" fails with no comma.
        // "10,20,30" fails because "20,30" is not a number.
        const size_t comma = value.find(',');
        if (comma == std::string::npos || !parse_level(value.substr(0, comma), options.left_fill) ||
            !parse_level(value.substr(comma + 1), options.right_fill)) {
            return "--fill takes two levels from 0 to 255 as L,R, not '" + value + "'";
        }
    } else if (name == "--jobs") {
        double jobs = 0;
        if (!parse_number(value, jobs) || jobs != std::floor(jobs) || jobs < 1 || jobs > 1024) {
            return "--jobs takes a whole number from 1 to 1024, not '" + value + "'";
        }
        line.settings.jobs = static_cast<int>(jobs);
    } else if (name == "--shard") {
        // "2/4" gives shard 2 of 4, and "4/4" fails because K must be below N. The 1e9 limit keeps
        // N within the int it is cast to.
        const size_t slash = value.find('/');
        double shard = -1, shards = 0;
        if (slash == std::string::npos || !parse_number(value.substr(0, slash), shard) ||
            !parse_number(value.substr(slash + 1), shards) || shard != std::floor(shard) ||
            shards != std::floor(shards) || shards < 1 || shards > 1e9 || shard < 0 ||
            shard >= shards) {
            return "--shard takes K/N with 0 <= K < N, not '" + value + "'";
        }
        line.settings.shard = static_cast<int>(shard);
        line.settings.shards = static_cast<int>(shards);
    } else if (name == "--format") {
        const std::optional<OutputFormat> format = output_format_named(value);
        if (!format) {
            return "--format takes png, ppm, tiff or jpg, not '" + value + "'";
        }
        line.outputs.format = *format;
    } else if (name == "--jpeg-quality") {
        double quality = 0;
        if (!parse_number(value, quality) || quality != std::floor(quality) || quality < 1 ||
            quality > 100) {
            return "--jpeg-quality takes a whole number from 1 to 100, not '" + value + "'";
        }
        line.outputs.jpeg_quality = static_cast<int>(quality);
    } else {
        // Path options that take one value each. A repeat is refused, while --calibration may
        // repeat and collects its files in order.
        const std::map<std::string, std::string*> paths = {
            {"--transformation", &line.transformation},
            {"--left-intrinsics", &line.left_intrinsics},
            {"--right-intrinsics", &line.right_intrinsics},
            {"--output-dir", &line.output_folder},
            {"--pairs", &line.pairs_file},
            {"--left-dir", &line.left_folder},
            {"--frame-dir", &line.frame_folder},
            {"--right-dir", &line.right_folder},
            {"--cameras", &line.cameras_path},
            {"--maps", &line.maps_folder},
            {"--write-camera-info", &line.camera_info_folder}};
        if (name == "--calibration") {
            line.calibration_files.push_back(value);
        } else if (paths.contains(name)) {
            if (!paths.at(name)->empty()) {
                return name + " is given twice";
            }
            *paths.at(name) = value;
        } else {
            return "unknown option " + name;
        }
        // Checked after storing, for every path option including --calibration. The returned
        // message still ends parsing.
        if (value.empty()) {
            return name + " needs a non-empty value";
        }
    }
    return {};
}

// What spherical outputs cannot go with: the planar nominal view, a given
// (planar) rectification, and camera_info files, which describe a plane.
std::string check_projection(const BatchCommandLine& line) {
    // Only spherical projection has these restrictions; planar outputs return here with no
    // problem.
    if (line.options.projection != Projection::spherical) {
        return {};
    }
    if (line.options.view == View::nominal) {
        return "--view nominal is planar: spherical outputs take --view full or valid";
    }
    if (!line.left_camera_info.empty()) {
        return "--camera-info gives a planar rectification: it does not go with "
               "--projection spherical";
    }
    if (!line.camera_info_folder.empty()) {
        return "--write-camera-info describes planar outputs: it does not go with "
               "--projection spherical";
    }
    return {};
}

// The checks that concern several options together.
std::string check_sources(const BatchCommandLine& line) {
    // Any of the three text options makes text one calibration source. The count then refuses
    // mixing text with --calibration or --camera-info.
    const bool text = !line.transformation.empty() || !line.left_intrinsics.empty() ||
                      !line.right_intrinsics.empty();
    const int calibrations = (text ? 1 : 0) + (line.calibration_files.empty() ? 0 : 1) +
                             (line.left_camera_info.empty() ? 0 : 1);
    if (calibrations > 1) {
        return "give the calibration one way only: --calibration, --camera-info or the three "
               "text files";
    }
    if (text && (line.transformation.empty() || line.left_intrinsics.empty() ||
                 line.right_intrinsics.empty())) {
        return "the text calibration needs --transformation, --left-intrinsics and "
               "--right-intrinsics together";
    }
    if (calibrations == 0) {
        return "no calibration: give --calibration FILE, --camera-info LEFT RIGHT, or the three "
               "text files";
    }
    // The check tool writes no outputs, so only the batch tool needs an output folder.
    if (line.output_folder.empty() && !line.check_tool) {
        return "no output folder: give --output-dir DIR";
    }
    if (!line.refine_path.empty() && !line.left_camera_info.empty()) {
        return "--refine corrects a calibration, not a rectification given whole: give "
               "--calibration or the text files";
    }
    const bool frames = line.outputs.frames.has_value();
    if (line.outputs.join && !frames) {
        return "--join goes with --side-by-side or --stacked";
    }
    if (frames && !line.left_folder.empty()) {
        return "frames come from --frame-dir, --pairs or the command line, not --left-dir";
    }
    if (!frames && !line.frame_folder.empty()) {
        return "--frame-dir goes with --side-by-side or --stacked";
    }
    // The two folder options count as one source when either is given. Command-line pairs count
    // too, including frames added from positionals. For example, --pairs list.txt with two paths
    // counts 2 and gives "give the pairs one way only".
    const int sources = (line.pairs_file.empty() ? 0 : 1) + (line.frame_folder.empty() ? 0 : 1) +
                        (line.left_folder.empty() && line.right_folder.empty() ? 0 : 1) +
                        (line.pairs.empty() ? 0 : 1);
    if (sources != 1) {
        return sources == 0 ? "no pairs: give --pairs FILE, --left-dir and --right-dir, or LEFT "
                              "RIGHT paths"
                            : "give the pairs one way only";
    }
    // A lone folder is caught here, after the source count has accepted it as one source.
    if (line.left_folder.empty() != line.right_folder.empty()) {
        return "--left-dir and --right-dir go together";
    }
    if (line.outputs.format == OutputFormat::jpeg && line.outputs.jpeg_quality < 1) {
        return "--jpeg-quality out of range";
    }
    return check_projection(line);
}

// The options without a value; false for any other argument.
bool parse_flag(const std::string& arg, BatchCommandLine& line) {
    // In the check tool a batch-only flag such as --mask is not treated as a flag. It falls to the
    // option branch, where parse_option calls it unknown, or, when it is the last argument, says
    // it needs a value.
    if (line.check_tool && batch_only(arg)) {
        return false;
    }
    if (arg == "--help" || arg == "-h") {
        line.help = true;
    } else if (arg == "--version") {
        line.version = true;
    } else if (arg == "--json") {
        line.json = true;
    } else if (arg == "--quiet") {
        line.quiet = true;
    } else if (arg == "--side-by-side" || arg == "--stacked") {
        line.outputs.frames =
            arg == "--stacked" ? FrameLayout::stacked : FrameLayout::side_by_side;
    } else if (arg == "--join") {
        line.outputs.join = true;
    } else if (arg == "--no-zero-disparity") {
        line.options.zero_disparity = false;
    } else if (arg == "--mask") {
        line.outputs.masks = true;
    } else if (arg == "--resume") {
        line.settings.resume = true;
    } else {
        return false;
    }
    return true;
}

// --preview, --preview N or --preview=N: every Nth pair (default 1); i is
// moved past a number that follows.
std::string parse_preview(int argc, char** argv, int& i, BatchCommandLine& line) {
    const std::string arg = argv[i];
    // Characters past the ten of "--preview=" are the number: "--preview=5" gives 5. With none, a
    // following all-digit argument is taken, so "--preview 3" gives 3 but "--preview out.png"
    // leaves the path as a positional. With no number at all, every pair is previewed.
    std::string every = arg.size() > 10 ? arg.substr(10) : "";
    if (every.empty() && i + 1 < argc && argv[i + 1][0] != '\0' &&
        std::string(argv[i + 1]).find_first_not_of("0123456789") == std::string::npos) {
        every = argv[++i];
    }
    double n = 1;
    if (!every.empty() &&
        (!parse_number(every, n) || n != std::floor(n) || n < 1 || n > 1e9)) {
        return "--preview takes a whole number of pairs from 1, not '" + every + "'";
    }
    line.outputs.preview_every = static_cast<int>(n);
    return {};
}

}  // namespace

std::string parse_batch_command_line(int argc, char** argv, BatchCommandLine& line) {
    std::vector<std::string> positionals;
    bool options_ended = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A single "-", any argument not starting with '-', and everything after "--" are
        // positional.
        if (options_ended || arg.size() < 2 || arg[0] != '-') {
            positionals.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_ended = true;
        } else if (parse_flag(arg, line)) {
            continue;
        } else if (arg == "--camera-info") {
            // --camera-info takes the next two arguments as the left and right files, whatever
            // they look like.
            if (i + 2 >= argc) {
                return "--camera-info needs the left and the right camera_info file";
            }
            if (!line.left_camera_info.empty()) {
                return "--camera-info is given twice";
            }
            line.left_camera_info = argv[++i];
            line.right_camera_info = argv[++i];
        } else if (!line.check_tool && (arg == "--preview" || arg.starts_with("--preview="))) {
            if (const std::string problem = parse_preview(argc, argv, i, line); !problem.empty()) {
                return problem;
            }
        } else {
            // The value is what follows the first '=', or else the next argument even if it starts
            // with '-'. For example, "--scale --view" takes "--view" as the scale.
            const size_t equals = arg.find('=');
            const std::string name = arg.substr(0, equals);
            std::string value;
            if (equals != std::string::npos) {
                value = arg.substr(equals + 1);
            } else if (i + 1 < argc) {
                value = argv[++i];
            } else {
                return name + " needs a value";
            }
            if (const std::string problem = parse_option(name, value, line); !problem.empty()) {
                return problem;
            }
        }
    }
    // Help and version skip pair building and all the checks that concern several options.
    if (line.help || line.version) {
        return {};
    }
    // With a frame layout, each positional is one frame used as both left and right, so an odd
    // count is fine.
    if (line.outputs.frames) {
        for (const std::string& frame : positionals) {
            line.pairs.push_back({frame, frame});
        }
        return check_sources(line);
    }
    if (positionals.size() % 2 != 0) {
        return "pairs on the command line come as LEFT RIGHT: " +
               std::to_string(positionals.size()) + " paths given";
    }
    for (size_t i = 0; i < positionals.size(); i += 2) {
        line.pairs.push_back({positionals[i], positionals[i + 1]});
    }
    return check_sources(line);
}

}  // namespace rectify

namespace rectify {

// Sets check_tool before parsing, since both parse_option and parse_flag consult it from the first
// argument on.
std::string parse_check_command_line(int argc, char** argv, BatchCommandLine& line) {
    line.check_tool = true;
    return parse_batch_command_line(argc, argv, line);
}

}  // namespace rectify
