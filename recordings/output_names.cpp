/*
 * Decides the file names of a run's outputs and finds runs whose files would overwrite each other
 * or an input. output_path builds each name from the folder, the side, the kind and the input's
 * stem, and possible_outputs lists every name a pair could produce before its images are decoded.
 * CollisionCheck keeps two maps from a hash of each canonical path to its owner, which is either a
 * pair index or a value from kOtherBase up that indexes other_names_. The constructor seeds the
 * maps with the run's other files, add is called once per pair in list order, and finish is called
 * after the last pair to catch outputs that a later pair reads.
 */
#include "recordings/output_names.hpp"

#include <filesystem>
#include <functional>
#include <limits>

namespace rectify {
namespace {

// One spelling per file: absolute, with "." and ".." and links resolved as
// far as the file exists.
std::string canonical(const std::string& path) {
    // Errors are ignored. When weakly_canonical yields nothing, the absolute path is used instead,
    // so every path still gives a spelling to hash.
    std::error_code ignored;
    const auto absolute = std::filesystem::absolute(path, ignored);
    const auto resolved = std::filesystem::weakly_canonical(absolute, ignored);
    return (resolved.empty() ? absolute : resolved).lexically_normal().string();
}

// Keys compare canonical spellings, so "out/../img/a.png" and the absolute path of "img/a.png"
// give the same key.
std::uint64_t key_of(const std::string& path) {
    return std::hash<std::string>{}(canonical(path));
}

// Owners past every pair index: the other files, counted down from the top.
constexpr std::size_t kOtherBase = std::numeric_limits<std::size_t>::max() / 2;

}  // namespace

// Only '/' separates folders. For example, "a/b.c/img.tar.png" gives "img.tar", "a/.hidden" keeps
// ".hidden" because a dot at position 0 is no extension, and "a/noext" stays "noext".
std::string file_stem(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

std::string output_path(const std::string& output_folder, const std::string& input, Side side,
                        OutputKind kind, const OutputSettings& settings, int image_type) {
    // A '/' is appended only when missing, so "out" and "out/" yield the same names.
    std::string path = output_folder.ends_with('/') ? output_folder : output_folder + "/";
    if (kind == OutputKind::preview) {
        return path + "preview/" + file_stem(input) + ".png";
    }
    if (kind == OutputKind::joined) {
        return path + "joined/" + file_stem(input) +
               output_extension(settings.format, CV_MAT_CN(image_type));
    }
    // For example, folder "out", the right side and input "cam/001.tif" give the mask
    // "out/right_mask/001.png".
    path += side == Side::left ? "left" : "right";
    if (kind == OutputKind::mask) {
        return path + "_mask/" + file_stem(input) + ".png";
    }
    return path + "/" + file_stem(input) + output_extension(settings.format, CV_MAT_CN(image_type));
}

std::vector<std::string> possible_outputs(const std::string& output_folder,
                                          const PairPaths& pair,
                                          const OutputSettings& settings) {
    std::vector<std::string> paths;
    // Both channel counts are tried because the image type is unknown before decoding. The second
    // name is pushed only when it differs from the first, so a format whose extension ignores
    // channels gives one name per side.
    for (const Side side : {Side::left, Side::right}) {
        const std::string& input = side == Side::left ? pair.left : pair.right;
        for (const int type : {CV_8UC3, CV_8UC1}) {
            const std::string path =
                output_path(output_folder, input, side, OutputKind::image, settings, type);
            if (paths.empty() || paths.back() != path) {
                paths.push_back(path);
            }
        }
        if (settings.masks) {
            paths.push_back(output_path(output_folder, input, side, OutputKind::mask, settings, 0));
        }
    }
    // The preview is listed whenever previews are on at all, not just for indexes that are
    // multiples of preview_every, so the check covers any pair that gets one.
    if (settings.preview_every > 0) {
        paths.push_back(
            output_path(output_folder, pair.left, Side::left, OutputKind::preview, settings, 0));
    }
    if (settings.join) {
        for (const int type : {CV_8UC3, CV_8UC1}) {
            const std::string path =
                output_path(output_folder, pair.left, Side::left, OutputKind::joined, settings, type);
            // paths is never empty here, since the image names were pushed above, so back() is
            // valid.
            if (paths.back() != path) {
                paths.push_back(path);
            }
        }
    }
    return paths;
}

CollisionCheck::CollisionCheck(const std::vector<Named>& other_inputs,
                               const std::vector<Named>& other_outputs) {
    // Other inputs are registered before any output, so the output loop below can see an output
    // that is also one of them.
    for (const Named& input : other_inputs) {
        other_names_.push_back(input.what);
        inputs_.emplace(key_of(input.path), kOtherBase + other_names_.size() - 1);
    }
    for (const Named& output : other_outputs) {
        // An empty path is skipped without taking a slot in other_names_, so owner numbers stay
        // aligned with the names.
        if (output.path.empty()) {
            continue;
        }
        other_names_.push_back(output.what);
        const Owner owner = kOtherBase + other_names_.size() - 1;
        const std::uint64_t key = key_of(output.path);
        // Only the first problem is kept; add and finish report just that one.
        if (const auto input = inputs_.find(key); input != inputs_.end() && !early_problem_) {
            early_problem_ = "Refusing to write " + output.path + ": it is " +
                             describe(input->second) + ".";
        }
        // A repeated key keeps its first owner in the map, so the message can name both the
        // earlier and the current writer.
        if (const auto [earlier, inserted] = outputs_.emplace(key, owner);
            !inserted && !early_problem_) {
            early_problem_ = "Refusing to write " + output.path + " twice: it is both " +
                             describe(earlier->second) + " and " + describe(owner) + ".";
        }
    }
}

std::string CollisionCheck::describe(Owner owner) const {
    if (owner >= kOtherBase) {
        return other_names_[owner - kOtherBase];
    }
    return "an input of pair " + std::to_string(owner);
}

std::optional<std::string> CollisionCheck::add(std::size_t index, const PairPaths& pair,
                                               const std::vector<std::string>& outputs) {
    // A problem among the other files is returned on every call, so the caller stops at its first
    // pair.
    if (early_problem_) {
        return early_problem_;
    }
    // Here inputs are checked only against other files' outputs. An input that an earlier pair
    // writes is left to finish, which compares pair order.
    for (const std::string* input : {&pair.left, &pair.right}) {
        const std::uint64_t key = key_of(*input);
        if (const auto writer = outputs_.find(key);
            writer != outputs_.end() && writer->second >= kOtherBase) {
            return "Refusing to write " + describe(writer->second) + ": it is an input of pair " +
                   std::to_string(index) + " (" + *input + ").";
        }
        // emplace keeps the first pair that reads a file, so finish compares each writer with the
        // earliest reader.
        inputs_.emplace(key, index);
    }
    for (const std::string& path : outputs) {
        const std::uint64_t key = key_of(path);
        // An output matching any recorded input is refused at once, because that reader is an
        // other file, an earlier pair, or this pair itself, whose inputs were added just above.
        if (const auto input = inputs_.find(key); input != inputs_.end()) {
            return "Refusing to write " + path + ": it is " + describe(input->second) + ".";
        }
        const auto [earlier, inserted] = outputs_.emplace(key, index);
        if (!inserted && earlier->second >= kOtherBase) {
            return "Refusing to write " + path + " twice: it is both " +
                   describe(earlier->second) + " and an output of pair " + std::to_string(index) +
                   ".";
        }
        // An earlier entry owned by this same pair is allowed; only another pair's claim is a
        // collision.
        if (!inserted && earlier->second != index) {
            return "Refusing to write " + path + " twice: pairs " +
                   std::to_string(earlier->second) + " and " + std::to_string(index) +
                   " would both write it.";
        }
    }
    return std::nullopt;
}

std::optional<std::string> CollisionCheck::finish() const {
    if (early_problem_) {
        return early_problem_;
    }
    // Run after every add, so each pair's output can be set against the earliest pair that reads
    // the same file.
    for (const auto& [key, writer] : outputs_) {
        if (writer >= kOtherBase) {
            continue;  // checked as each pair's inputs were added
        }
        // Only a reader later than the writer is left for this step. For example, if pair 2 writes
        // a file that pair 7 reads, add for pair 2 saw no reader yet, and here 7 > 2 is reported.
        if (const auto input = inputs_.find(key); input != inputs_.end() && input->second > writer) {
            return "Refusing to write the outputs of pair " + std::to_string(writer) +
                   ": one of them is " + describe(input->second) + ".";
        }
    }
    return std::nullopt;
}

}  // namespace rectify
