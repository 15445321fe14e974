// Rectifying lists of pair files into a folder: the batch tool's checks
// before any work, then its run over the pairs (recordings/).

#include <filesystem>
#include <system_error>

#include "api/api_data.hpp"
#include "recordings/run_preparation.hpp"
#include "recordings/pipeline.hpp"
#include "recordings/run_report.hpp"
#include "imagefiles/image_file.hpp"

namespace stereo_rectify {
namespace {

// paths_of and files_of convert between the API's and the core's pair types, one for one and in
// order.
std::vector<rectify::PairPaths> paths_of(const std::vector<PairFiles>& pairs) {
    std::vector<rectify::PairPaths> paths;
    paths.reserve(pairs.size());
    for (const PairFiles& pair : pairs) {
        paths.push_back({pair.left, pair.right});
    }
    return paths;
}

std::vector<PairFiles> files_of(const std::vector<rectify::PairPaths>& paths) {
    std::vector<PairFiles> pairs;
    pairs.reserve(paths.size());
    for (const rectify::PairPaths& pair : paths) {
        pairs.push_back({pair.left, pair.right});
    }
    return pairs;
}

}  // namespace

// A PairListError from the core is reported as a file failure with its message.
std::vector<PairFiles> read_pair_list(const std::string& path) {
    try {
        return files_of(rectify::read_pair_list(path));
    } catch (const rectify::PairListError& error) {
        throw Error(Error::Kind::file, error.what());
    }
}

std::vector<PairFiles> pair_folders(const std::string& left_folder,
                                    const std::string& right_folder) {
    try {
        return files_of(rectify::pair_folders(left_folder, right_folder));
    } catch (const rectify::PairListError& error) {
        throw Error(Error::Kind::file, error.what());
    }
}

namespace {

// The format is cast by number. core_options statically checks only that the jpeg values match.
// Quality is checked only when the format is jpeg. Here jobs may be 0 to 1024.
rectify::OutputSettings output_settings(const FileOptions& file_options) {
    rectify::OutputSettings outputs;
    outputs.format = static_cast<rectify::OutputFormat>(file_options.format);
    outputs.jpeg_quality = file_options.jpeg_quality;
    outputs.masks = file_options.masks;
    if (outputs.format == rectify::OutputFormat::jpeg &&
        (outputs.jpeg_quality < 1 || outputs.jpeg_quality > 100)) {
        throw Error(Error::Kind::invalid, "Invalid JPEG quality " +
                                              std::to_string(outputs.jpeg_quality) +
                                              ": 1 to 100 expected.");
    }
    if (file_options.jobs < 0 || file_options.jobs > 1024) {
        throw Error(Error::Kind::invalid, "Invalid number of jobs " +
                                              std::to_string(file_options.jobs) +
                                              ": 0 to 1024 expected.");
    }
    return outputs;
}

// The collision check of a run; the facts of its list.
rectify::ListFacts check_files(const rectify::PairList& list, const std::string& output_folder,
                               const FileOptions& file_options,
                               const std::vector<std::string>& calibration_files) {
    // The calibration files and the cameras path are passed as named inputs, so an output landing
    // on one of them is reported. The first collision found is thrown as invalid, and facts is
    // filled by check_run_files.
    const std::vector<rectify::CollisionCheck::Named> inputs =
        rectify::calibration_inputs(calibration_files);
    rectify::ListFacts facts;
    if (const auto collision = rectify::check_run_files(
            list, output_folder, output_settings(file_options), {}, inputs,
            {{file_options.cameras_path, "the cameras file " + file_options.cameras_path}},
            facts)) {
        throw Error(Error::Kind::invalid, *collision);
    }
    return facts;
}

}  // namespace

// Runs the same option and collision checks as rectify_files, with no calibration files, and
// writes nothing. It throws on the first problem.
void check_outputs(const std::vector<PairFiles>& pairs, const std::string& output_folder,
                   const FileOptions& file_options) {
    check_files(rectify::PairList::from_pairs(paths_of(pairs)), output_folder, file_options, {});
}

// Steps run in this order: option checks, the collision check including the calibration's own
// files, a nonzero pair count, output folder creation, the optional cameras file, then the run. A
// failure at any step before run_pairs rectifies no pair.
FilesReport rectify_files(const Rectifier& rectifier, const std::vector<PairFiles>& pairs,
                          const std::string& output_folder, const FileOptions& file_options) {
    const rectify::OutputSettings outputs = output_settings(file_options);
    const rectify::PairList list = rectify::PairList::from_pairs(paths_of(pairs));
    const rectify::ListFacts facts =
        check_files(list, output_folder, file_options, rectifier.calibration().data_->files);
    // The count from the check's facts is tested here, after the collision check.
    if (facts.pairs == 0) {
        throw Error(Error::Kind::invalid, "No pairs to rectify.");
    }
    if (const auto problem = rectify::make_output_folders(output_folder, outputs)) {
        throw Error(Error::Kind::file, *problem);
    }
    const rectify::Rectifier& core = rectifier.data_->rectifier;
    // The cameras file is written only when a path is given. A failed write is a file error.
    if (!file_options.cameras_path.empty() &&
        !rectify::write_cameras_file(file_options.cameras_path, core.cameras())) {
        throw Error(Error::Kind::file, "Cannot write file " + file_options.cameras_path + ".");
    }
    FilesReport report;
    report.pairs.reserve(pairs.size());
    // Called by run_pairs with a pair's index and result. A failed pair's line reads, for example,
    // "pair 3 (a.png, b.png): " followed by the core's failure.
    const auto collect = [&](std::size_t index, const rectify::PairResult& result) {
        PairResult pair{{result.pair.left, result.pair.right},
                        result.outputs.left,
                        result.outputs.right,
                        result.outputs.left_mask,
                        result.outputs.right_mask,
                        {}};
        if (!result.failure.empty()) {
            pair.failure = "pair " + std::to_string(index) + " (" + result.pair.left + ", " +
                           result.pair.right + "): " + result.failure;
        }
        report.pairs.push_back(std::move(pair));
    };
    // Only jobs and keep_going come from the options. The other run settings keep their defaults.
    rectify::RunSettings settings;
    settings.jobs = file_options.jobs;
    settings.keep_going = file_options.keep_going;
    const rectify::RunSummary summary =
        rectify::run_pairs(*list.stream(), core, outputs, output_folder, settings, collect);
    report.rectified = summary.rectified;
    report.failed = summary.failed;
    return report;
}

// Sizes the rectifier and runs the overload above. Empty pair lists are refused before any image
// is read.
FilesReport rectify_files(const Calibration& calibration, const Options& options,
                          const std::vector<PairFiles>& pairs, const std::string& output_folder,
                          const FileOptions& file_options) {
    if (pairs.empty()) {
        throw Error(Error::Kind::invalid, "No pairs to rectify.");
    }
    Options sized = options;
    // The options' size wins, then the calibration's. Only when both are absent is the first
    // pair's left image read for its size.
    if (!sized.image_size && !calibration.image_size()) {
        const std::optional<rectify::FirstImage> first =
            rectify::first_image({pairs.front().left, pairs.front().right}, true);
        if (!first) {
            throw Error(Error::Kind::file, "Cannot rectify: the first pair's left image " +
                                               pairs.front().left +
                                               " cannot be read, and the calibration gives no "
                                               "image size.");
        }
        sized.image_size = first->size;
    }
    // A new Rectifier is built on every call.
    return rectify_files(Rectifier(calibration, sized), pairs, output_folder, file_options);
}

cv::Mat read_image(const std::string& path) {
    cv::Mat image = rectify::read_image(path, rectify::ImageMode::any);
    // An empty result from the core reader is reported as a file failure.
    if (image.empty()) {
        throw Error(Error::Kind::file, "Cannot open file " + path + ".");
    }
    return image;
}

}  // namespace stereo_rectify
