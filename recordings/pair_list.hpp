#pragma once
// The pairs a batch run rectifies: given on the command line, listed in a
// file, or paired from two folders.

#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace rectify {

struct PairPaths {
    std::string left, right;
};

// A list that cannot be read or paired; what() is one line without a line end.
class PairListError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Pairs one at a time, so that a list of any length is never held whole.
class PairStream {
  public:
    virtual ~PairStream() = default;
    // The next pair, or nothing at the end. Throws PairListError.
    virtual std::optional<PairPaths> next() = 0;
};

// A list of pairs held as it was read, so that every pass over it (the
// checks before a run, the run itself) sees the same pairs: a list file's
// text is read once, whole (a few tens of bytes a pair), and its pairs are
// made a line at a time on each pass.
class PairList {
  public:
    // A pair list file (see read_pair_list for the format). Relative paths
    // are taken from the file's folder, or from the current folder when the
    // list is not a regular file (a pipe, /dev/stdin, <(...)). Throws
    // PairListError when it cannot be read.
    static PairList from_file(const std::string& path, bool frames = false);
    static PairList from_pairs(std::vector<PairPaths> pairs);

    // A pass over the pairs, in order.
    std::unique_ptr<PairStream> stream() const;

  private:
    std::shared_ptr<const std::string> text_;
    std::shared_ptr<const std::vector<PairPaths>> pairs_;
    std::string path_, folder_;
    bool frames_ = false;  // one path a line: a frame holding both images
};

// The pairs of a vector, in order.
std::unique_ptr<PairStream> stream_pairs(std::vector<PairPaths> pairs);

// One pair a line, the two paths separated by a run of blanks (spaces and
// tabs), relative to the file's folder (absolute ones as they are); blank
// lines, a UTF-8 byte-order mark and everything from a "#" that starts a line
// or follows white space are ignored. A path holding spaces is separated from
// the other by a run of blanks that holds a tab. Throws PairListError naming
// the file and line of a line that is not two paths.
std::vector<PairPaths> read_pair_list(const std::string& path);

// The regular files of one folder, in byte order of their names, each a
// frame holding both images of a pair (left and right both its path).
std::vector<PairPaths> frame_folder(const std::string& folder);

// The regular files of two folders (links to regular files included), paired
// in the byte order of their names, never by locale. Throws PairListError
// when the counts differ, listing (at most ten of) the names the other folder
// lacks, or when a folder cannot be read.
std::vector<PairPaths> pair_folders(const std::string& left_folder,
                                    const std::string& right_folder);

}  // namespace rectify
