/*
 * Checks and prepares a run before any pair is touched. check_run_files walks the list once,
 * through a fresh stream, giving each pair and every output name it may take to a CollisionCheck
 * while it counts the facts of the list. calibration_inputs turns calibration paths into named
 * inputs for that check, make_output_folders creates the subfolders the outputs need, and
 * first_image reads the size and depth of one left image.
 */
#include "recordings/run_preparation.hpp"

#include <filesystem>
#include <system_error>

#include "imagefiles/image_file.hpp"

namespace rectify {

std::optional<std::string> check_run_files(const PairList& pairs,
                                           const std::string& output_folder,
                                           const OutputSettings& outputs,
                                           const RunSettings& settings,
                                           const std::vector<CollisionCheck::Named>& other_inputs,
                                           const std::vector<CollisionCheck::Named>& other_outputs,
                                           ListFacts& facts) {
    // The check sees the other inputs and outputs before any pair, so a pair's output that would
    // overwrite a calibration file is caught at that pair.
    CollisionCheck collisions(other_inputs, other_outputs);
    const std::unique_ptr<PairStream> stream = pairs.stream();
    std::size_t index = 0;
    while (std::optional<PairPaths> pair = stream->next()) {
        if (auto collision =
                collisions.add(index, *pair, possible_outputs(output_folder, *pair, outputs))) {
            // Returning at the first collision leaves facts covering only the pairs read before
            // it.
            return collision;
        }
        if (!facts.first) {
            facts.first = *pair;
        }
        // index counts every listed pair, not only the shard's, so with shards 3 and shard 1 the
        // pairs at indexes 1, 4 and 7 are counted.
        facts.in_shard += in_shard(index, settings) ? 1 : 0;
        ++facts.pairs;
        ++index;
    }
    return collisions.finish();
}

std::vector<CollisionCheck::Named> calibration_inputs(const std::vector<std::string>& paths) {
    std::vector<CollisionCheck::Named> inputs;
    for (const std::string& path : paths) {
        if (!path.empty()) {
            inputs.push_back({path, "the calibration file " + path});
        }
    }
    return inputs;
}

std::optional<std::string> make_output_folders(const std::string& output_folder,
                                               const OutputSettings& outputs) {
    std::vector<std::string> folders = {"left", "right"};
    if (outputs.masks) {
        folders.insert(folders.end(), {"left_mask", "right_mask"});
    }
    if (outputs.preview_every > 0) {
        folders.push_back("preview");
    }
    if (outputs.join) {
        folders.push_back("joined");
    }
    for (const std::string& folder : folders) {
        std::error_code error;
        const std::filesystem::path path = std::filesystem::path(output_folder) / folder;
        std::filesystem::create_directories(path, error);
        // The folder is checked even when no error was reported, so a path that exists as
        // something other than a folder is refused.
        if (error || !std::filesystem::is_directory(path)) {
            return "Cannot create folder " + path.string() + ": " +
                   (error ? error.message() : "something else is in the way") + ".";
        }
    }
    return std::nullopt;
}

std::optional<FirstImage> first_image(const PairPaths& pair, bool decode) {
    std::optional<ImageFile> file = ImageFile::open(pair.left, ImageMode::any);
    if (!file) {
        return std::nullopt;
    }
    // The header is used as it is when decoding is not asked for or its size was checked, but only
    // if its width is positive; a width of 0 always falls back to decoding.
    if ((!decode || file->header().size_checked) && file->header().width > 0) {
        return FirstImage{{file->header().width, file->header().height},
                          CV_MAT_DEPTH(file->header().type)};
    }
    const cv::Mat image = file->decode();
    if (image.empty()) {
        return std::nullopt;
    }
    return FirstImage{image.size(), image.depth()};
}

}  // namespace rectify
