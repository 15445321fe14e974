/*
 * Turns one pair of image files into its rectified outputs on disk, and finds what an earlier run
 * already wrote. rectify_pair_files wraps rectify_into so that any failure or exception becomes
 * the result's one-line text. rectify_into reads the pair through read_pair_images, rectifies each
 * side, gathers the images, masks, joined frame and preview as Output entries, and hands them to
 * write_outputs, which commits them together through write_together. Stage times accumulate in the
 * result's StageTimes as each step ends. existing_outputs asks output_path for the same names the
 * writers use.
 */
#include "recordings/pair_files.hpp"

#include <sys/stat.h>

#include <chrono>
#include <new>
#include <optional>
#include <tuple>
#include <vector>

#include "imagefiles/atomic_file.hpp"
#include "imagefiles/image_file.hpp"
#include "imagefiles/image_pair.hpp"
#include "imaging/pictures.hpp"

namespace rectify {
namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Output {
    std::string path;
    // image points at a Mat held in rectify_into's locals, which outlive the write_outputs call.
    const cv::Mat* image;
    OutputFormat format;
};

// Writes every output to its temporary, then renames them all into place
// together: a failure at any point leaves every earlier file as it was.
std::optional<std::string> write_outputs(const std::vector<Output>& outputs, int jpeg_quality,
                                         StageTimes& times) {
    // write_together takes only the paths; the callback below gets each index i and writes
    // outputs[i] into the temporary file it is given.
    std::vector<std::string> paths;
    for (const Output& output : outputs) {
        paths.push_back(output.path);
    }
    double in_writers = 0.0;
    const auto start = std::chrono::steady_clock::now();
    const std::optional<CommitFailure> failure =
        write_together(paths, [&](std::size_t i, AtomicFile& file) {
            const auto begun = std::chrono::steady_clock::now();
            const bool written =
                write_image(file, *outputs[i].image, outputs[i].format, jpeg_quality);
            const double writing = file.seconds_writing();
            in_writers += seconds_since(begun);
            times.encode += seconds_since(begun) - writing;
            times.write += writing;
            return written;
        });
    // Everything outside the callbacks is the elapsed total minus in_writers. For example, 1.0 s
    // in all with 0.7 s inside callbacks adds 0.3 s to write.
    times.write += seconds_since(start) - in_writers;  // making the temporaries, the renames
    // A target that is not a regular file gets its own message; any other commit failure names
    // only the path.
    if (failure && failure->not_regular) {
        return "cannot write " + failure->path + ": it is not a regular file.";
    }
    if (failure) {
        return "cannot write file " + failure->path + ".";
    }
    return std::nullopt;
}

std::optional<std::string> rectify_into(const Rectifier& rectifier, const OutputSettings& settings,
                                        const std::string& output_folder, int threads,
                                        bool preview, PairResult& result) {
    const PairPaths& pair = result.pair;
    auto start = std::chrono::steady_clock::now();
    ImagePair images;
    const auto problem = read_pair_images(rectifier, pair, settings.frames, threads, images);
    result.times.decode = seconds_since(start);
    if (problem) {
        return problem;
    }
    // The depth is checked before resampling, so a pair that cannot be written fails without
    // spending the rectifying time.
    for (const cv::Mat* image : {&images.first, &images.second}) {
        if (!format_holds(settings.format, image->depth())) {
            return std::string("JPEG cannot hold the 16-bit image ") +
                   (image == &images.first ? pair.left : pair.right) + ".";
        }
    }
    // Names depend on the decoded type, so they are made only now; possible_outputs listed both
    // channel variants ahead of this.
    PairOutputs& outputs = result.outputs;
    outputs.left = output_path(output_folder, pair.left, Side::left, OutputKind::image, settings,
                               images.first.type());
    outputs.right = output_path(output_folder, pair.right, Side::right, OutputKind::image,
                                settings, images.second.type());
    start = std::chrono::steady_clock::now();
    // Each release drops this Mat's reference to its decoded input once that side is rectified,
    // lowering the pair's peak memory. In frame mode both halves share one buffer, which is freed
    // only after the second release.
    const cv::Mat left = rectifier.rectify(Side::left, images.first, threads);
    images.first.release();
    const cv::Mat right = rectifier.rectify(Side::right, images.second, threads);
    images.second.release();
    result.times.resample = seconds_since(start);

    std::vector<Output> wanted = {{outputs.left, &left, settings.format},
                                  {outputs.right, &right, settings.format}};
    std::pair<cv::Mat, cv::Mat> masks;
    // Masks come from the rectifier rather than from the images, and are written as PNG whatever
    // settings.format is.
    if (settings.masks) {
        outputs.left_mask =
            output_path(output_folder, pair.left, Side::left, OutputKind::mask, settings, 0);
        outputs.right_mask =
            output_path(output_folder, pair.right, Side::right, OutputKind::mask, settings, 0);
        masks = {rectifier.mask(Side::left), rectifier.mask(Side::right)};
        wanted.push_back({outputs.left_mask, &masks.first, OutputFormat::png});
        wanted.push_back({outputs.right_mask, &masks.second, OutputFormat::png});
    }
    cv::Mat joined;
    if (settings.join) {
        // Stacked frames are joined top over bottom again. Any other layout, including input from
        // two files, is joined side by side.
        if (settings.frames == FrameLayout::stacked) {
            cv::vconcat(left, right, joined);
        } else {
            cv::hconcat(left, right, joined);
        }
        outputs.joined = output_path(output_folder, pair.left, Side::left, OutputKind::joined,
                                     settings, joined.type());
        wanted.push_back({outputs.joined, &joined, settings.format});
    }
    cv::Mat picture;
    // Whether this pair gets a preview is decided by the caller through `preview`; preview_every
    // is not consulted here.
    if (preview) {
        picture = compose_preview(left, right);
        outputs.preview =
            output_path(output_folder, pair.left, Side::left, OutputKind::preview, settings, 0);
        wanted.push_back({outputs.preview, &picture, OutputFormat::png});
    }
    // The names set above remain in result.outputs if writing fails; rectify_pair_files clears
    // them on any failure.
    return write_outputs(wanted, settings.jpeg_quality, result.times);
}

// A frame holding both images, split into its two halves (views, not
// copies).
std::optional<std::string> read_frame(const std::string& path, FrameLayout layout,
                                      ImagePair& images) {
    const cv::Mat frame = read_image(path, ImageMode::any);
    // An unreadable frame is reported through images.failure as the first image, so
    // read_pair_images builds the same "cannot read image" line as it does for two files.
    if (frame.empty()) {
        images.failure = ImagePair::Failure::first;
        return std::nullopt;
    }
    const auto halves = split_frame(frame, layout);
    if (!halves) {
        return "the frame " + path + " (" + size_text(frame.size()) +
               ") does not split into two halves of equal size.";
    }
    std::tie(images.first, images.second) = *halves;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> read_pair_images(const Rectifier& rectifier, const PairPaths& pair,
                                            std::optional<FrameLayout> frames, int threads,
                                            ImagePair& images) {
    if (frames) {
        if (auto problem = read_frame(pair.left, *frames, images)) {
            return problem;
        }
    } else {
        // The last argument is false only when threads is 1, the value used when several pairs run
        // at once; a lone pair's 0 (every processor) turns it on.
        images = read_image_pair(pair.left, pair.right, ImageMode::any, threads != 1);
    }
    if (images.failure != ImagePair::Failure::none) {
        return "cannot read image " +
               (images.failure == ImagePair::Failure::first ? pair.left : pair.right) + ".";
    }
    // Sizes are checked against the rectifier before any resampling. The mismatch line comes
    // without a final full stop, which is added here.
    if (const auto problem = rectifier.mismatch(images.first.size(), images.second.size())) {
        return *problem + ".";
    }
    return std::nullopt;
}

StageTimes& StageTimes::operator+=(const StageTimes& other) {
    decode += other.decode;
    resample += other.resample;
    encode += other.encode;
    write += other.write;
    return *this;
}

PairResult rectify_pair_files(const Rectifier& rectifier, const OutputSettings& settings,
                              const std::string& output_folder, const PairPaths& pair,
                              int threads, bool preview) {
    PairResult result;
    result.pair = pair;
    // rectify_into returns ordinary problems as text, and the catch clauses below turn every
    // exception into a one-line failure, so this function never throws.
    try {
        if (const std::optional<std::string> failure =
                rectify_into(rectifier, settings, output_folder, threads, preview, result)) {
            result.failure = *failure;
        }
    } catch (const std::bad_alloc&) {
        result.failure = "out of memory.";
    } catch (const cv::Exception& error) {
        // The image library's own text is pages long; out of memory is its
        // only failure here that is not a fault of ours.
        result.failure = error.code == cv::Error::StsNoMem
                             ? "out of memory."
                             : "cannot rectify: the image library failed (" + error.err + ").";
    } catch (const std::exception& error) {
        result.failure = std::string("cannot rectify: ") + error.what();
    } catch (...) {
        result.failure = "cannot rectify: an unknown failure.";
    }
    // On failure no file names are reported, because write_outputs leaves the pair's files either
    // all renamed into place or none.
    if (!result.failure.empty()) {
        result.outputs = {};
    }
    return result;
}

std::optional<PairOutputs> existing_outputs(const std::string& output_folder,
                                            const PairPaths& pair,
                                            const OutputSettings& settings) {
    const auto existing = [&](const std::string& input, Side side,
                              OutputKind kind) -> std::optional<std::string> {
        // Both channel counts are tried because a resumed run does not decode the inputs, and the
        // first name found wins. For a format whose extension ignores channels, both tries look at
        // the same path.
        for (const int type : {CV_8UC3, CV_8UC1}) {
            const std::string path = output_path(output_folder, input, side, kind, settings, type);
            struct stat info {};
            // Any entry that stat can reach counts as present.
            if (stat(path.c_str(), &info) == 0) {
                return path;
            }
        }
        return std::nullopt;
    };
    PairOutputs outputs;
    // Wanted holds references into pair and outputs, so assigning found fills the returned
    // PairOutputs directly.
    struct Wanted {
        const std::string& input;
        Side side;
        OutputKind kind;
        std::string& found;
    };
    std::vector<Wanted> wanted = {{pair.left, Side::left, OutputKind::image, outputs.left},
                                  {pair.right, Side::right, OutputKind::image, outputs.right}};
    // The preview is not required: a pair counts as done without one.
    if (settings.join) {
        wanted.push_back({pair.left, Side::left, OutputKind::joined, outputs.joined});
    }
    if (settings.masks) {
        wanted.push_back({pair.left, Side::left, OutputKind::mask, outputs.left_mask});
        wanted.push_back({pair.right, Side::right, OutputKind::mask, outputs.right_mask});
    }
    for (const Wanted& output : wanted) {
        const std::optional<std::string> path = existing(output.input, output.side, output.kind);
        // A single missing file makes the whole pair count as not done, so it is rectified again
        // in full.
        if (!path) {
            return std::nullopt;
        }
        output.found = *path;
    }
    return outputs;
}

}  // namespace rectify
