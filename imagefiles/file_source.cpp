/*
 * Implements FileSource, the buffered reader that decoders pull from through peek, get, read,
 * next_chunk and buffer_rest. All of them share one buffer: bytes position_ to end_ are unread,
 * and consumed_ counts the bytes before buffer_[0], so offset() stays exact through refills and
 * compaction. Every read goes through read_some, which retries interruptions and, on a
 * non-blocking pipe with no data yet, polls until data comes or the flag given to watch() turns
 * true. Once a read error sets failed_, no method reads the descriptor again.
 */
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "imagefiles/decoder.hpp"

namespace rectify::detail {
namespace {

// Large enough that a 12 MP file is read in a few hundred system calls.
constexpr size_t BUFFER_BYTES = size_t{256} << 10;

// How often a wait for a pipe's data looks at the cancel flag.
constexpr int WAIT_SLICE_MS = 20;

}  // namespace

// Only a regular file's size is known up front; a pipe or FIFO keeps -1 until buffer_rest reaches
// its end.
FileSource::FileSource(int fd) : fd_(fd) {
    struct stat status {};
    if (fstat(fd_, &status) == 0 && S_ISREG(status.st_mode)) {
        size_ = status.st_size;
    }
    // A small file gets a buffer its size (plus one, to see the end at once).
    capacity_ = size_ >= 0 ? std::clamp<size_t>(static_cast<size_t>(size_) + 1, 64, BUFFER_BYTES)
                           : BUFFER_BYTES;
    buffer_ = std::make_unique_for_overwrite<unsigned char[]>(capacity_);
}

FileSource::~FileSource() {
    ::close(fd_);
}

ssize_t FileSource::read_some(unsigned char* destination, size_t n) {
    for (;;) {
        const ssize_t got = ::read(fd_, destination, n);
        if (got >= 0) {
            return got;
        }
        // EAGAIN and EWOULDBLOCK come only from the non-blocking descriptor having nothing to read
        // yet; any other error is a real failure.
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            return -1;
        }
        if (errno != EINTR) {
            // A pipe's writer is yet to send more: wait for it, looking at
            // the cancel flag now and then.
            if (cancelled(cancel_)) {
                return -1;
            }
            pollfd waiting{fd_, POLLIN, 0};
            ::poll(&waiting, 1, cancel_ != nullptr ? WAIT_SLICE_MS : -1);
        }
    }
}

bool FileSource::fill() {
    if (failed_) {
        return false;
    }
    // Callers call fill only once position_ == end_, so every byte in the buffer has been consumed
    // and may be overwritten.
    consumed_ += static_cast<long long>(end_);
    position_ = end_ = 0;
    const ssize_t got = read_some(buffer_.get(), capacity_);
    if (got < 0) {
        failed_ = true;
        return false;
    }
    end_ = static_cast<size_t>(got);
    return end_ > 0;
}

const unsigned char* FileSource::peek(size_t n, size_t& available) {
    if (end_ - position_ < n && !failed_) {
        // Move what is left to the front and read until n bytes are there.
        std::memmove(buffer_.get(), buffer_.get() + position_, end_ - position_);
        consumed_ += static_cast<long long>(position_);
        end_ -= position_;
        position_ = 0;
        // n is capped at the capacity, so a peek longer than the buffer returns at most capacity_
        // bytes.
        n = std::min(n, capacity_);
        while (end_ < n) {
            // Reads as much as fits, not just what n needs, so later get and read calls find it
            // buffered.
            const ssize_t got = read_some(buffer_.get() + end_, capacity_ - end_);
            if (got <= 0) {
                // A zero read (end of file) stops without marking failure; only an error sets
                // failed_.
                failed_ = got < 0;
                break;
            }
            end_ += static_cast<size_t>(got);
        }
    }
    available = end_ - position_;
    return buffer_.get() + position_;
}

size_t FileSource::read(unsigned char* destination, size_t n) {
    size_t done = 0;
    while (done < n) {
        if (position_ == end_) {
            // Large reads go straight into the destination.
            if (n - done >= capacity_ && !failed_) {
                const ssize_t got = read_some(destination + done, n - done);
                if (got <= 0) {
                    failed_ = got < 0;
                    break;
                }
                // These bytes never pass through the buffer, so consumed_ is advanced here to keep
                // offset() right.
                consumed_ += got;
                done += static_cast<size_t>(got);
                continue;
            }
            if (!fill()) {
                break;
            }
        }
        const size_t take = std::min(n - done, end_ - position_);
        std::memcpy(destination + done, buffer_.get() + position_, take);
        position_ += take;
        done += take;
    }
    return done;
}

// Hands out the whole unread remainder and marks it consumed; the pointer stays valid only until
// the next call that reads into the buffer.
const unsigned char* FileSource::next_chunk(size_t& size) {
    if (position_ == end_) {
        fill();
    }
    size = end_ - position_;
    const unsigned char* chunk = buffer_.get() + position_;
    position_ = end_;
    return chunk;
}

bool FileSource::buffer_rest(const std::atomic<bool>* cancel) {
    // The unread bytes move to the front first, so the growing buffer holds only what is still to
    // be consumed.
    std::memmove(buffer_.get(), buffer_.get() + position_, end_ - position_);
    consumed_ += static_cast<long long>(position_);
    end_ -= position_;
    position_ = 0;
    for (;;) {
        // Doubles whenever the buffer is full: a 600 KiB pipe read into a 256 KiB buffer grows it
        // to 512 KiB, then 1 MiB.
        if (end_ == capacity_) {
            auto larger = std::make_unique_for_overwrite<unsigned char[]>(2 * capacity_);
            std::memcpy(larger.get(), buffer_.get(), end_);
            buffer_ = std::move(larger);
            capacity_ *= 2;
        }
        // This flag is checked before each read; the waits inside read_some look only at the one
        // given to watch().
        if (failed_ || cancelled(cancel)) {
            return false;
        }
        const ssize_t got = read_some(buffer_.get() + end_, capacity_ - end_);
        if (got < 0) {
            failed_ = true;
            return false;
        }
        if (got == 0) {
            // The file's total length; position_ still points at the first unread byte.
            size_ = consumed_ + static_cast<long long>(end_);
            return true;
        }
        end_ += static_cast<size_t>(got);
    }
}

std::vector<unsigned char> FileSource::read_all() {
    std::vector<unsigned char> bytes;
    size_t size = 0;
    // Stops at the first empty chunk, whether the file ended or a read failed; failed() tells
    // which.
    for (const unsigned char* chunk = next_chunk(size); size > 0; chunk = next_chunk(size)) {
        bytes.insert(bytes.end(), chunk, chunk + size);
    }
    return bytes;
}

}  // namespace rectify::detail
