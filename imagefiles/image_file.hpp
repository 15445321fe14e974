#pragma once
// Image files in: PNG, JPEG and PNM are decoded here, with exactly the pixels
// cv::imread gives for the same flags; every other format the image library
// reads goes through the codec plugin (plugin_loader.hpp), loaded only when
// such a file is met. The format is told by the file's first bytes, never by
// its name.
//
// Reading is in two steps, so that a caller can check one file's header before
// it touches another, then decode several at once:
//
//   std::optional<ImageFile> left = ImageFile::open(path, ImageMode::color);
//   if (!left) ...                 // cannot open, not an image, bad header
//   cv::Mat image = left->decode(&cancel);
//   if (image.empty()) ...         // corrupt, truncated, no memory, cancelled

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

namespace rectify {

// COLOR: cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION, always 8-bit BGR.
// ANY: cv::IMREAD_ANYDEPTH | cv::IMREAD_ANYCOLOR | cv::IMREAD_IGNORE_ORIENTATION,
// grey stays grey and 16-bit stays 16-bit.
enum class ImageMode { color, any };

// The imread flags of a mode.
int imread_flags(ImageMode mode);

enum class ImageFormat { png, jpeg, pnm, other };

// What the header says. For ImageFormat::other nothing is known before
// decoding: width, height and type are 0.
struct ImageHeader {
    ImageFormat format = ImageFormat::other;
    int width = 0;
    int height = 0;
    int type = 0;  // the cv::Mat type decode() returns
    // True when the file is known to hold every pixel the size claims: a PNM
    // file, whose open() refuses it otherwise. PNG and JPEG compress, so a
    // file of a few bytes may claim up to MAX_IMAGE_PIXELS, and a PNM read
    // through a pipe cannot be measured before it is read: their size is a
    // claim that only decode() confirms. A caller that sizes anything by the
    // header before decoding should decode first when this is false.
    bool size_checked = false;
};

// Headers claiming more pixels than this are refused.
constexpr long long MAX_IMAGE_PIXELS = 1LL << 30;

namespace detail {
class Decoder;
class FileSource;
}  // namespace detail

class ImageFile {
  public:
    // Opens the file without blocking (a FIFO without a writer reads as an
    // empty file), refuses folders, tells the format by content and reads the
    // header of a PNG, JPEG or PNM file. Nothing when the file cannot be
    // opened, is empty, or has a header that is invalid, claims more than
    // MAX_IMAGE_PIXELS or (PNM) more pixels than the file holds. plugin_path:
    // the codec plugin to use for other formats instead of the one found next
    // to the executable (plugin_loader.hpp). A pipe or FIFO whose writer is
    // slow to send the header holds open() until it does, or until *cancel
    // turns true.
    static std::optional<ImageFile> open(const std::string& path, ImageMode mode,
                                         const std::string& plugin_path = {},
                                         const std::atomic<bool>* cancel = nullptr);

    ImageFile(ImageFile&&) noexcept;
    ImageFile& operator=(ImageFile&&) noexcept;
    ~ImageFile();

    const ImageHeader& header() const { return header_; }

    // Decodes the pixels into a new cv::Mat; empty when the data is corrupt or
    // ends early, memory runs out, or *cancel turns true (checked between
    // batches of rows and between reads of the file, and while waiting for a
    // pipe's data). Once only: the file is read through.
    cv::Mat decode(const std::atomic<bool>* cancel = nullptr);

  private:
    ImageFile();

    ImageHeader header_;
    std::unique_ptr<detail::Decoder> decoder_;
    detail::FileSource* source_ = nullptr;  // the file decoder_ reads
};

// open() and decode() in one: empty on any failure.
cv::Mat read_image(const std::string& path, ImageMode mode, const std::string& plugin_path = {});

}  // namespace rectify
