/*
 * Implements the all-or-nothing file writes declared in atomic_file.hpp on top of POSIX folder
 * descriptors. The constructor opens the final file's folder and a temporary in it: unnamed
 * through O_TMPFILE where possible, else under a random hidden name registered for signal cleanup.
 * write() fills the temporary, finish() closes a named one, and commit_together() checks every
 * final path, then renames each temporary over its final name with termination signals held off.
 * The temporary, its link and the rename all go through the same folder descriptor, so they stay
 * in one folder even if its path changes meanwhile; the destructor removes whatever was not
 * committed.
 */
#include "imagefiles/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <memory>
#include <cstdio>

#include "imagefiles/signal_cleanup.hpp"

namespace rectify {
namespace {

// ".stereo-rectify-" and six random letters or digits.
std::string temporary_name(unsigned attempt) {
    // 62 symbols once the terminating NUL is left out; byte % 62 picks one, so each of the six
    // characters is a letter or digit, the shape remove_stale_temporaries looks for.
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char random[6] = {};
    // GRND_NONBLOCK: when the kernel cannot supply all six bytes at once, the fallback below is
    // used instead of waiting.
    if (getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
        // No entropy to be had: a name from the process and the attempt, which
        // O_EXCL still keeps from clashing with anything.
        const unsigned seed = static_cast<unsigned>(getpid()) * 2654435761u + attempt * 40503u;
        for (unsigned i = 0; i < sizeof random; ++i) {
            // Byte i takes the seed shifted right by 4 i bits; the modulo below folds it onto the
            // alphabet.
            random[i] = static_cast<unsigned char>(seed >> (4 * i));
        }
    }
    std::string name = ".stereo-rectify-";
    for (const unsigned char byte : random) {
        // For example, byte 200 gives 200 % 62 = 14, which is 'O'.
        name += alphabet[byte % (sizeof alphabet - 1)];
    }
    return name;
}

}  // namespace

AtomicFile::AtomicFile(std::string final_path, Temporary temporary)
    : final_path_(std::move(final_path)) {
    // Splits at the last slash: "out/left.png" gives folder "out" and name "left.png", "/x.png"
    // gives "/" and "x.png", and a bare "x.png" gives ".".
    const size_t slash = final_path_.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : final_path_.substr(0, slash);
    name_ = slash == std::string::npos ? final_path_ : final_path_.substr(slash + 1);
    // A path ending in a slash, or naming . or .., has no file to replace: fd_ stays -1, so ok()
    // is false and write, finish and commit all fail.
    if (name_.empty() || name_ == "." || name_ == "..") {
        return;
    }
    // O_PATH is enough, since the descriptor only serves as the base for openat, linkat, renameat
    // and unlinkat.
    folder_fd_ = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd_ < 0) {
        return;
    }
    // Where the file system allows it, the data goes to a file with no name
    // at all, which no kill can leave behind; it gets its names only when
    // the run commits. Linking it then goes through /proc/self/fd.
    if (temporary == Temporary::unnamed_where_possible && access("/proc/self/fd", X_OK) == 0) {
        // If the file system refuses O_TMPFILE, fd_ stays negative and the named loop below runs
        // instead.
        fd_ = openat(folder_fd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        unnamed_ = fd_ >= 0;
    }
    // Elsewhere, O_EXCL with a name of our own: never writes through an
    // existing file or link. Mode 0666 lets the umask decide, as for any new
    // file. Signals wait until the name is registered for removal.
    for (unsigned attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
        temporary_ = temporary_name(attempt);
        const TerminationSignalsBlocked blocked;
        fd_ = openat(folder_fd_, temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ >= 0) {
            // The slot lets release_temporary take the name off the cleanup list once it is
            // renamed or removed.
            cleanup_slot_ = register_temporary(folder_fd_, temporary_.c_str());
        } else if (errno != EEXIST) {
            break;
        }
    }
}

AtomicFile::~AtomicFile() {
    if (fd_ >= 0) {
        ::close(fd_);  // an unnamed file vanishes with its last descriptor
    }
    // A named temporary is removed if it is still open or was finished but never renamed; an
    // unnamed one vanished with its descriptor, and a committed one is now the final file.
    if (!unnamed_ && !committed_ && (fd_ >= 0 || finished_)) {
        unlinkat(folder_fd_, temporary_.c_str(), 0);
    }
    // Released only after the unlink, so a signal arriving in between still finds the name
    // registered.
    release_temporary(cleanup_slot_);
    if (folder_fd_ >= 0) {
        ::close(folder_fd_);
    }
}

// Loops because write(2) may take only part of the bytes; EINTR retries, and any other error or a
// zero return fails. Time is added on every exit. With size 0 it only reports whether the file is
// still open.
bool AtomicFile::write(const void* data, std::size_t size) {
    const auto start = std::chrono::steady_clock::now();
    const auto add_time = [&] {
        seconds_writing_ +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (fd_ >= 0 && size > 0) {
        const ssize_t written = ::write(fd_, bytes, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            add_time();
            return false;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    add_time();
    return fd_ >= 0;
}

// An unnamed file stays open, since its descriptor is the only way to reach its data; a named one
// is closed here so that close's delayed error can fail the run before any commit.
bool AtomicFile::finish() {
    if (finished_) {
        return true;
    }
    if (fd_ < 0) {
        return false;
    }
    if (unnamed_) {
        finished_ = true;  // kept open: closing it would lose it
        return true;
    }
    const int result = ::close(fd_);
    fd_ = -1;
    finished_ = true;  // the temporary exists either way: the destructor removes it
    return result == 0;
}

// A one-file commit_together; the failure details are dropped and only success is returned.
bool AtomicFile::commit() {
    CommitFailure failure;
    return finish() && commit_together({this}, failure);
}

// Linking /proc/self/fd/N with AT_SYMLINK_FOLLOW links the open file itself rather than the proc
// link; the file then has a hidden name like any named temporary.
bool AtomicFile::name_unnamed_file() {
    const std::string descriptor = "/proc/self/fd/" + std::to_string(fd_);
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        temporary_ = temporary_name(attempt);
        if (linkat(AT_FDCWD, descriptor.c_str(), folder_fd_, temporary_.c_str(),
                   AT_SYMLINK_FOLLOW) == 0) {
            break;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    // A delayed write error shows when the file is closed.
    const int result = ::close(fd_);
    fd_ = -1;
    // From here on, the destructor's unlink covers this name if the rename fails.
    unnamed_ = false;
    if (result != 0) {
        unlinkat(folder_fd_, temporary_.c_str(), 0);
        return false;
    }
    return true;
}

bool AtomicFile::rename_into_place() {
    if (unnamed_ && !name_unnamed_file()) {
        return false;
    }
    // renameat replaces the final name in one step, so a reader sees either the old file or the
    // whole new one.
    if (renameat(folder_fd_, temporary_.c_str(), folder_fd_, name_.c_str()) != 0) {
        return false;
    }
    committed_ = true;
    // The name now belongs to the final file, so it must leave the cleanup list.
    release_temporary(cleanup_slot_);
    cleanup_slot_ = -1;
    return true;
}

bool replaceable_by_output(const std::string& path) {
    struct stat info {};
    // lstat looks at the path itself; a missing path (ENOENT) may be created, while any other
    // error refuses it.
    if (lstat(path.c_str(), &info) != 0) {
        return errno == ENOENT;
    }
    if (S_ISREG(info.st_mode)) {
        return true;
    }
    if (!S_ISLNK(info.st_mode)) {
        return false;
    }
    // A link: what it points to decides; a dangling link is simply replaced.
    if (stat(path.c_str(), &info) != 0) {
        return errno == ENOENT;
    }
    return S_ISREG(info.st_mode);
}

bool name_fits_file_system(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : path.substr(0, slash);
    const size_t name_length = slash == std::string::npos ? path.size() : path.size() - slash - 1;
    // -1 (limit unknown or folder missing) and 0 count as fitting; a 300-byte name against a limit
    // of 255 does not fit.
    const long longest = pathconf(folder.c_str(), _PC_NAME_MAX);
    return longest <= 0 || name_length <= static_cast<size_t>(longest);
}

// Two checking passes come before any rename, so a file that is unfinished, has no folder or has a
// final path that cannot be replaced stops the commit with nothing renamed. A rename failing
// midway leaves the earlier files already in place and names the one that failed.
bool commit_together(const std::vector<AtomicFile*>& files, CommitFailure& failure) {
    for (AtomicFile* file : files) {
        if (!file->finished_ || file->folder_fd_ < 0) {
            failure = {file->final_path(), false};
            return false;
        }
    }
    for (AtomicFile* file : files) {
        if (!replaceable_by_output(file->final_path())) {
            failure = {file->final_path(), true};
            return false;
        }
    }
    const TerminationSignalsBlocked blocked;
    if (!begin_commit()) {
        failure = {files.front()->final_path(), false};
        return false;
    }
    for (AtomicFile* file : files) {
        if (!file->rename_into_place()) {
            failure = {file->final_path(), false};
            // end_commit runs on both exits, so the held signals are let through again.
            end_commit();
            return false;
        }
    }
    end_commit();
    return true;
}

bool write_file_atomically(const std::string& path, std::string_view bytes) {
    // On any failure the destructor removes the temporary, leaving the final path untouched.
    AtomicFile file(path);
    return file.write(bytes.data(), bytes.size()) && file.commit();
}

std::optional<CommitFailure> write_together(
    const std::vector<std::string>& paths,
    const std::function<bool(std::size_t index, AtomicFile& file)>& write) {
    // unique_ptr because AtomicFile can be neither copied nor moved, and the raw pointers in
    // committing must stay valid while the vector grows. On an early return, the files already
    // written are discarded by their destructors.
    std::vector<std::unique_ptr<AtomicFile>> files;
    std::vector<AtomicFile*> committing;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (!replaceable_by_output(paths[i])) {
            return CommitFailure{paths[i], true};
        }
        files.push_back(std::make_unique<AtomicFile>(paths[i]));
        if (!write(i, *files.back())) {
            return CommitFailure{paths[i], false};
        }
        committing.push_back(files.back().get());
    }
    CommitFailure failure;
    if (!commit_together(committing, failure)) {
        return failure;
    }
    return std::nullopt;
}

int remove_stale_temporaries(const std::string& folder) {
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr) {
        // A missing or unreadable folder removes nothing.
        return 0;
    }
    const std::string_view prefix = ".stereo-rectify-";
    int removed = 0;
    while (const dirent* entry = readdir(listing)) {
        const std::string_view name = entry->d_name;
        // Exactly 22 characters: the 16-character prefix followed by six letters or digits.
        const bool ours = name.size() == prefix.size() + 6 && name.starts_with(prefix) &&
                          std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()),
                                      name.end(), [](char c) { return std::isalnum(
                                                                   static_cast<unsigned char>(c)); });
        struct stat info {};
        // AT_SYMLINK_NOFOLLOW together with S_ISREG skips links, folders and anything else bearing
        // such a name; only regular files are unlinked and counted.
        if (ours && fstatat(dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(info.st_mode) && unlinkat(dirfd(listing), entry->d_name, 0) == 0) {
            ++removed;
        }
    }
    closedir(listing);
    return removed;
}

}  // namespace rectify
