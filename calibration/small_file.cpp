/*
 * Reads a whole file into memory under a byte cap, refusing folders and, unless allowed, streams.
 * The descriptor is opened non-blocking so a FIFO with no writer cannot hang the open. fstat then
 * gives its kind and, for a regular file, its size. The descriptor is switched to blocking mode
 * and read in chunks until end of file or one byte past the cap. Each outcome is returned in the
 * SmallFile result, with errno copied into error when open, fstat, fcntl or read fails.
 */
#include "calibration/small_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace rectify {
namespace {

// Closes the descriptor when the reading ends, however it ends.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

}  // namespace

SmallFile read_small_file(const std::string& path, std::size_t max_bytes, bool allow_streams) {
    SmallFile result;
    const Descriptor file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    struct stat info {};
    if (file.fd < 0 || fstat(file.fd, &info) != 0) {
        result.error = errno;
        return result;
    }
    const bool regular = S_ISREG(info.st_mode);
    result.regular = regular;
    const bool stream = S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode) || S_ISSOCK(info.st_mode);
    if (!regular && !(allow_streams && stream)) {
        result.status = SmallFileStatus::not_a_file;
        return result;
    }
    // A regular file whose recorded size is already over the cap is refused without reading any of
    // it; size keeps that recorded size.
    if (regular && static_cast<std::uint64_t>(info.st_size) > max_bytes) {
        result.status = SmallFileStatus::too_large;
        result.size = static_cast<std::uint64_t>(info.st_size);
        return result;
    }
    // Back to blocking reads: a pipe that is being written is read to its end.
    const int flags = fcntl(file.fd, F_GETFL);
    if (flags < 0 || fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        result.error = errno;
        return result;
    }
    std::string text;
    if (regular) {
        text.reserve(static_cast<std::size_t>(info.st_size));
    }
    char buffer[65536];
    for (;;) {
        // Never more than max_bytes + 1 in all: one byte past the cap tells.
        const std::size_t room = max_bytes - std::min(max_bytes, text.size()) + 1;
        const ssize_t n = ::read(file.fd, buffer, std::min(sizeof buffer, room));
        // A read interrupted by a signal is retried instead of being reported as an error.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            result.error = errno;
            return result;
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > max_bytes) {
            result.status = SmallFileStatus::too_large;
            // A regular file that grew past its stat size reports the larger of the two counts.
            result.size = regular ? std::max<std::uint64_t>(text.size(), info.st_size)
                                  : static_cast<std::uint64_t>(text.size());
            return result;
        }
    }
    result.status = SmallFileStatus::ok;
    result.text = std::move(text);
    return result;
}

}  // namespace rectify
