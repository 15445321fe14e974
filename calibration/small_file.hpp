#pragma once
// Reading a small file whole, safely: calibration files, run records and the
// like, which are a few KB and must not hang or swamp the program whatever
// the path names.

#include <cstddef>
#include <cstdint>
#include <string>

namespace rectify {

enum class SmallFileStatus {
    ok,           // text holds the whole file
    cannot_open,  // missing, not readable, or a read error
    not_a_file,   // a folder; or, unless streams are allowed, a FIFO, device or socket
    too_large,    // more than max_bytes (see SmallFile::size)
};

struct SmallFile {
    SmallFileStatus status = SmallFileStatus::cannot_open;
    std::string text;        // the content when ok, empty otherwise
    std::uint64_t size = 0;  // too_large: a regular file's size, or max_bytes + 1 for a stream
    bool regular = false;    // whether the path is a regular file (when it could be opened)
    int error = 0;           // cannot_open: the errno that said why
};

// Reads the file at path whole, if it holds at most max_bytes.
//
// - Opens without blocking, so a FIFO with no writer cannot hang the caller.
// - Regular files only, unless allow_streams: then FIFOs, pipes (process
//   substitution) and character devices are read, in blocking mode, to their
//   end (a FIFO with no writer reads as empty). A folder is never read.
// - A regular file larger than max_bytes is refused from its size, before any
//   of it is read; no more than max_bytes + 1 bytes are ever read or held, so
//   a file that grows meanwhile or an endless device is refused too.
//
// Never throws for a file's sake (std::bad_alloc only).
SmallFile read_small_file(const std::string& path, std::size_t max_bytes,
                          bool allow_streams = false);

}  // namespace rectify
