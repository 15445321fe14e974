#pragma once
// Where a run over pair files writes: DIR/left/ and DIR/right/ (masks in
// DIR/left_mask/ and DIR/right_mask/), each output named after its input with
// the output format's extension, so that two cameras' recordings named alike
// stay so. output_path is the one place an output's name is decided; the
// checks before a run, the writers, --resume and the library all ask it.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/rectifier.hpp"
#include "geometry/rectify_maps.hpp"
#include "imagefiles/image_writer.hpp"
#include "recordings/pair_list.hpp"

namespace rectify {

// How a run writes its images.
struct OutputSettings {
    OutputFormat format = OutputFormat::png;
    int jpeg_quality = 95;
    bool masks = false;  // also each output's valid-pixel mask, always PNG
    // A preview (both outputs side by side, guide lines across) of the pairs
    // whose 0-based index is a multiple of this; 0: none.
    int preview_every = 0;
    // Each input a frame holding both images (left | right, or left over
    // right), or two files; join: also both outputs in one frame again.
    std::optional<FrameLayout> frames;
    bool join = false;
};

enum class OutputKind { image, mask, preview, joined };

// The file name of path without its extension (the part from the last "."
// after the last "/", not a hidden file's leading one).
std::string file_stem(const std::string& path);

// The output of one input: DIR/<side>/<stem><extension> for an image of
// image_type (a cv::Mat type: a grey image's PPM output is a PGM, named .pgm),
// DIR/<side>_mask/<stem>.png for a mask, DIR/preview/<stem>.png for a pair's
// preview (named after its left input), DIR/joined/<stem><extension> for the
// outputs of a frame joined again.
std::string output_path(const std::string& output_folder, const std::string& input, Side side,
                        OutputKind kind, const OutputSettings& settings, int image_type);

// Every file a pair may write, before its images are read: both the .ppm and
// the .pgm name where the format is PPM, the masks and the preview when asked.
std::vector<std::string> possible_outputs(const std::string& output_folder,
                                          const PairPaths& pair,
                                          const OutputSettings& settings);

// The files a pair wrote.
struct PairOutputs {
    std::string left, right;            // the rectified images
    std::string left_mask, right_mask;  // empty unless masks are asked for
    std::string preview;                // empty unless this pair's is asked for
    std::string joined;                 // empty unless frames are joined again
};

// Finds the first way the files of a run would destroy something: two
// outputs that are one file, or an output that is an input (an image of any
// pair, or a file the run reads besides them, such as its calibration).
// Pairs are added one at a time and only a hash of each path is kept, so a
// list of any length can be checked. Pairs are named by their 0-based index
// in the list, as everywhere else.
class CollisionCheck {
  public:
    // other_inputs: the files the run reads besides the images, with a name
    // for the messages ("the calibration file"); other_outputs: the files it
    // writes besides the pairs' outputs (the cameras file, the run record).
    struct Named {
        std::string path, what;
    };
    CollisionCheck(const std::vector<Named>& other_inputs = {},
                   const std::vector<Named>& other_outputs = {});

    // One line, without a line end, when this pair's outputs collide with an
    // input or an output of a pair added before (or with its own), or when
    // its inputs are files the run writes.
    std::optional<std::string> add(std::size_t index, const PairPaths& pair,
                                   const std::vector<std::string>& outputs);
    // Once every pair is added: an output of a pair that is an input of a
    // later one. Also the first problem among the other files, when no pair
    // was added.
    std::optional<std::string> finish() const;

  private:
    // Who reads or writes a file: a pair's index, or one of the other files.
    using Owner = std::size_t;
    std::string describe(Owner owner) const;

    std::vector<std::string> other_names_;
    std::unordered_map<std::uint64_t, Owner> inputs_, outputs_;  // path hash -> owner
    std::optional<std::string> early_problem_;
};

}  // namespace rectify
