// The codec plugin: decodes with the image library's codec module the formats
// the image-file library does not decode itself. Loaded on demand by
// plugin_loader.cpp; any number of threads may decode at once.
//
// Whatever the codec module says about a file it cannot read goes to std::cerr:
// its "can't read header" and "can't read data" lines (whatever its log level),
// and, at the default log level, its log's warnings and errors, among them the
// TIFF and JPEG 2000 libraries' messages it routes there. The codec libraries
// print nothing themselves. Standard error stays the process's: std::cerr gets
// a stream buffer, once, that passes on everything written to it except what a
// thread writes while it decodes here.

#include <climits>
#include <iostream>
#include <mutex>
#include <new>
#include <streambuf>
#include <system_error>
#include <type_traits>

#include <opencv2/imgcodecs.hpp>

#include "imagefiles/codec_plugin.hpp"

namespace {

thread_local bool decoding_here = false;

// Sets decoding_here for this thread until destroyed.
class DecodingHere {
  public:
    DecodingHere() { decoding_here = true; }
    ~DecodingHere() { decoding_here = false; }
    DecodingHere(const DecodingHere&) = delete;
    DecodingHere& operator=(const DecodingHere&) = delete;
};

// Passes every write on to the stream buffer it wraps, but those of a thread
// decoding here. It keeps no buffer of its own: the threads' writes reach the
// wrapped buffer as they did before, each as one call.
class QuietWhileDecoding final : public std::streambuf {
  public:
    explicit QuietWhileDecoding(std::streambuf* next) : next_(next) {}

  protected:
    int_type overflow(int_type c) override {
        if (decoding_here || traits_type::eq_int_type(c, traits_type::eof())) {
            return traits_type::not_eof(c);
        }
        return next_->sputc(traits_type::to_char_type(c));
    }
    std::streamsize xsputn(const char* text, std::streamsize size) override {
        return decoding_here ? size : next_->sputn(text, size);
    }
    int sync() override { return decoding_here ? 0 : next_->pubsync(); }

  private:
    std::streambuf* const next_;
};

// Wraps std::cerr's buffer the first time a decode runs. The wrapper is never
// freed: std::cerr may be written to until the process ends, and the plugin is
// never unloaded (it is linked with -z nodelete).
void quiet_cerr_while_decoding() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::streambuf* const current = std::cerr.rdbuf();
        if (current != nullptr) {
            const std::ios_base::iostate state = std::cerr.rdstate();
            std::cerr.rdbuf(new QuietWhileDecoding(current));
            std::cerr.clear(state);
        }
    });
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int stereo_rectify_codecs_decode(
    const unsigned char* data, std::size_t size, int flags, cv::Mat* image) {
    static_assert(std::is_same_v<decltype(&stereo_rectify_codecs_decode), CodecPluginDecode>);
    if (image == nullptr) {
        return 1;
    }
    image->release();
    if (data == nullptr || size == 0 || size > static_cast<std::size_t>(INT_MAX)) {
        return 1;
    }
    try {
        quiet_cerr_while_decoding();
        const DecodingHere quiet;
        const cv::Mat bytes(1, static_cast<int>(size), CV_8UC1, const_cast<unsigned char*>(data));
        *image = cv::imdecode(bytes, flags);
    } catch (const cv::Exception&) {
        image->release();
    } catch (const std::bad_alloc&) {
        image->release();
    } catch (const std::system_error&) {
        image->release();  // call_once could not run
    }
    return image->empty() ? 1 : 0;
}
