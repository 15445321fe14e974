/*
 * Produces a run's pairs of image paths from a list file, from folders, or from a vector already
 * built. A list file is read whole once into text that streams share. Each stream from
 * PairList::stream walks that text line by line, skipping blank and comment lines, resolving
 * relative paths against the list's folder, and throwing PairListError at the first malformed
 * line. Any number of streams can be made from one PairList, each starting at the first pair.
 * Folder listings pair regular files by sorted position and refuse folders of unequal size, naming
 * the files without a partner.
 */
#include "recordings/pair_list.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>

#include "calibration/small_file.hpp"

namespace rectify {
namespace {

// The trailing '/' is kept so resolve can prepend the folder as it is. A bare file name gives "",
// leaving its paths relative to the working folder.
std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// For example, folder "lists/" and "a.png" give "lists/a.png", while "/data/a.png" stays as
// written.
std::string resolve(const std::string& folder, const std::string& path) {
    return path.starts_with('/') ? path : folder + path;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// The line without its comment and its surrounding white space.
std::string strip(const std::string& line) {
    size_t end = line.size();
    for (size_t i = 0; i < line.size(); ++i) {
        // '#' starts a comment only at the line start or after a blank. So "img#1.png" keeps its
        // '#', and "a.png # note" loses " # note".
        if (line[i] == '#' && (i == 0 || is_blank(line[i - 1]))) {
            end = i;
            break;
        }
    }
    size_t begin = 0;
    while (begin < end && is_blank(line[begin])) {
        ++begin;
    }
    while (end > begin && is_blank(line[end - 1])) {
        --end;
    }
    return line.substr(begin, end - begin);
}

// Two paths: split at the run of blanks that holds a tab when there is one
// (a path may then hold spaces), else at the run of spaces or tabs between
// the two; anything else is not a pair.
bool split_pair(const std::string& text, std::string& left, std::string& right) {
    // For example, with a tab, "my left.png \tright.png" cuts back over the space before the tab,
    // giving "my left.png" and "right.png". Without a tab the first space is the cut.
    size_t cut = text.find('\t');
    if (cut == std::string::npos) {
        cut = text.find(' ');
    } else {
        while (cut > 0 && is_blank(text[cut - 1])) {
            --cut;
        }
    }
    // No separator means the text is a single path, and a cut at 0 means it begins with one.
    if (cut == std::string::npos || cut == 0) {
        return false;
    }
    size_t start = cut;
    while (start < text.size() && is_blank(text[start])) {
        ++start;
    }
    left = text.substr(0, cut);
    right = text.substr(start);
    // For example, without a tab, "a b c" splits into "a" and "b c", which is refused because the
    // right part holds a space.
    const bool tabbed = text.find('\t') != std::string::npos;
    // With a tab, the right path holds no tab; without, neither holds a space.
    return !right.empty() && right.find('\t') == std::string::npos &&
           (tabbed || right.find(' ') == std::string::npos);
}

struct FolderCloser {
    void operator()(DIR* folder) const { closedir(folder); }
};

std::vector<std::string> regular_files(const std::string& folder) {
    // The unique_ptr closes the listing on every return from this function.
    std::unique_ptr<DIR, FolderCloser> listing(opendir(folder.c_str()));
    if (!listing) {
        throw PairListError("Cannot read folder " + folder + ": " + std::strerror(errno) + ".");
    }
    std::vector<std::string> names;
    while (const dirent* entry = readdir(listing.get())) {
        const std::string name = entry->d_name;
        struct stat info {};
        // stat follows links, so a link to a regular file counts as one; entries that stat cannot
        // reach are left out.
        if (name != "." && name != ".." && stat((folder + "/" + name).c_str(), &info) == 0 &&
            S_ISREG(info.st_mode)) {
            names.push_back(name);
        }
    }
    // Sorting fixes the order that pair_folders pairs by, whatever order readdir returns.
    std::sort(names.begin(), names.end());  // std::string compares bytes
    return names;
}

}  // namespace

namespace {

// The largest pair list taken: tens of millions of pairs.
constexpr std::size_t kMaxListBytes = std::size_t{1} << 30;

// Reads a pair list whole, as a calibration file is read: without blocking
// on a FIFO that has no writer yet (it then reads as empty), pipes included,
// folders refused.
std::string read_list_text(const std::string& path, bool& regular) {
    SmallFile list = read_small_file(path, kMaxListBytes, true);
    // regular records whether the list is a regular file, which from_file uses to decide whether
    // the list's folder can resolve relative paths.
    regular = list.regular;
    if (list.status != SmallFileStatus::ok) {
        const std::string why = list.status == SmallFileStatus::too_large ? "it is larger than 1 GiB"
                                : list.status == SmallFileStatus::not_a_file
                                    ? "it is not a file"
                                    : std::strerror(list.error);
        throw PairListError("Cannot read pair list " + path + ": " + why + ".");
    }
    // The mark is removed before lines are split, so the first path does not begin with it.
    if (list.text.starts_with("\xEF\xBB\xBF")) {
        list.text.erase(0, 3);  // a UTF-8 byte-order mark
    }
    return std::move(list.text);
}

// The pairs of a list's text, a line at a time.
class ListTextStream : public PairStream {
  public:
    ListTextStream(std::shared_ptr<const std::string> text, std::string path, std::string folder,
                   bool frames)
        : text_(std::move(text)), path_(std::move(path)), folder_(std::move(folder)),
          frames_(frames) {}

    std::optional<PairPaths> next() override {
        // position_ and line_number_ persist between calls, so each call resumes after the last
        // pair returned. Blank and comment lines are counted too, so an error names the line as it
        // appears in the file.
        while (position_ < text_->size()) {
            size_t end = text_->find('\n', position_);
            if (end == std::string::npos) {
                end = text_->size();
            }
            const std::string line = strip(text_->substr(position_, end - position_));
            // When the text has no final newline, end is size(), so position_ passes the end and
            // the next call returns nothing.
            position_ = end + 1;
            ++line_number_;
            if (line.empty()) {
                continue;
            }
            PairPaths pair;
            // In frame mode the whole line is one path, spaces included, and is stored as both
            // sides.
            if (frames_) {
                pair.left = pair.right = resolve(folder_, line);
                return pair;
            }
            // A bad line ends the stream with an exception; pairs returned before it remain as
            // they were.
            if (!split_pair(line, pair.left, pair.right)) {
                throw PairListError("Cannot read pair list " + path_ + ": line " +
                                    std::to_string(line_number_) +
                                    " is not two paths separated by blanks.");
            }
            pair.left = resolve(folder_, pair.left);
            pair.right = resolve(folder_, pair.right);
            return pair;
        }
        return std::nullopt;
    }

  private:
    std::shared_ptr<const std::string> text_;
    std::string path_, folder_;
    bool frames_;
    size_t position_ = 0, line_number_ = 0;
};

class VectorStream : public PairStream {
  public:
    explicit VectorStream(std::shared_ptr<const std::vector<PairPaths>> pairs)
        : pairs_(std::move(pairs)) {}
    std::optional<PairPaths> next() override {
        if (index_ >= pairs_->size()) {
            return std::nullopt;
        }
        // Returns a copy of the pair and leaves the shared vector untouched for other streams.
        return (*pairs_)[index_++];
    }

  private:
    std::shared_ptr<const std::vector<PairPaths>> pairs_;
    size_t index_ = 0;
};

}  // namespace

PairList PairList::from_file(const std::string& path, bool frames) {
    bool regular = false;
    PairList list;
    // The text is shared by every stream made from this list, so streaming again rereads nothing.
    list.text_ = std::make_shared<const std::string>(read_list_text(path, regular));
    list.path_ = path;
    // A pipe's or FIFO's folder (/dev/fd/) says nothing of where its paths are.
    list.folder_ = regular ? folder_of(path) : std::string();
    list.frames_ = frames;
    return list;
}

PairList PairList::from_pairs(std::vector<PairPaths> pairs) {
    PairList list;
    list.pairs_ = std::make_shared<const std::vector<PairPaths>>(std::move(pairs));
    return list;
}

std::unique_ptr<PairStream> PairList::stream() const {
    if (text_) {
        return std::make_unique<ListTextStream>(text_, path_, folder_, frames_);
    }
    return std::make_unique<VectorStream>(pairs_);
}

std::unique_ptr<PairStream> stream_pairs(std::vector<PairPaths> pairs) {
    return PairList::from_pairs(std::move(pairs)).stream();
}

// All pairs are collected in memory, and a malformed line anywhere throws PairListError before
// anything is returned.
std::vector<PairPaths> read_pair_list(const std::string& path) {
    const std::unique_ptr<PairStream> stream = PairList::from_file(path).stream();
    std::vector<PairPaths> pairs;
    while (std::optional<PairPaths> pair = stream->next()) {
        pairs.push_back(std::move(*pair));
    }
    return pairs;
}

std::vector<PairPaths> frame_folder(const std::string& folder) {
    std::vector<PairPaths> frames;
    for (const std::string& name : regular_files(folder)) {
        // Both sides name the same file, as ListTextStream does in frame mode.
        frames.push_back({folder + "/" + name, folder + "/" + name});
    }
    return frames;
}

std::vector<PairPaths> pair_folders(const std::string& left_folder,
                                    const std::string& right_folder) {
    const std::vector<std::string> left = regular_files(left_folder);
    const std::vector<std::string> right = regular_files(right_folder);
    if (left.size() != right.size()) {
        const bool more_left = left.size() > right.size();
        const std::vector<std::string>& longer = more_left ? left : right;
        const std::vector<std::string>& shorter = more_left ? right : left;
        // The names the other folder lacks; by position when every name differs.
        std::vector<std::string> extra;
        // set_difference needs both ranges sorted, which regular_files provides.
        std::set_difference(longer.begin(), longer.end(), shorter.begin(), shorter.end(),
                            std::back_inserter(extra));
        // For example, if left holds 1.png, 2.png and 3.png and right holds a.png and b.png, no
        // name is shared, so the unpaired files are the longer list's names from position 2 on,
        // here 3.png.
        if (extra.size() == longer.size()) {
            extra.assign(longer.begin() + static_cast<std::ptrdiff_t>(shorter.size()),
                         longer.end());
        }
        std::string unpaired;
        for (size_t i = 0; i < extra.size() && i < 10; ++i) {
            unpaired += (i == 0 ? "" : ", ") + extra[i];
        }
        if (extra.size() > 10) {
            unpaired += ", ...";
        }
        throw PairListError("The folders hold " + std::to_string(left.size()) + " and " +
                            std::to_string(right.size()) + " files; without a partner in " +
                            (more_left ? left_folder : right_folder) + ": " + unpaired + ".");
    }
    std::vector<PairPaths> pairs;
    // Pairs are formed by sorted position, not by matching names: the left folder's third file
    // goes with the right folder's third, whatever each is called.
    for (size_t i = 0; i < left.size(); ++i) {
        pairs.push_back({left_folder + "/" + left[i], right_folder + "/" + right[i]});
    }
    return pairs;
}

}  // namespace rectify
