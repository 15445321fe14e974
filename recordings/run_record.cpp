/*
 * Ties an output folder to one calibration and set of options through a run record, and claims the
 * folder for a run. describe_run turns the calibration, image size and options into the record's
 * text. claim_output_folder opens a lock file: a run that gets the exclusive lock clears stale
 * temporaries and weighs the record against its description in decide_alone, writing the record
 * when the folder holds no outputs, then turns to a shared lock; a run that finds others there
 * waits for a shared lock and joins only when the record matches. The FolderClaim keeps the lock
 * descriptor, so the lock lasts as long as the claim.
 */
#include "recordings/run_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

#include "calibration/small_file.hpp"
#include "imagefiles/atomic_file.hpp"

namespace rectify {
namespace {

std::string folder_file(const std::string& folder, const char* name) {
    // A slash is added only when missing, so "out" and "out/" both give "out/name".
    return (folder.ends_with('/') ? folder : folder + "/") + name;
}

void append_matrix(std::string& text, const char* name, const cv::Mat& m) {
    text += name;
    cv::Mat d;
    // Converting to double first lets a matrix of any depth print the same way, and %.17g gives
    // enough digits for each double to read back unchanged.
    m.convertTo(d, CV_64F);
    for (int i = 0; i < static_cast<int>(d.total()); ++i) {
        char number[32];
        std::snprintf(number, sizeof number, " %.17g", d.at<double>(i));
        text += number;
    }
    text += '\n';
}

void append_distortion(std::string& text, const char* name, const Distortion& distortion) {
    text += name;
    text += ' ';
    // The model name precedes the coefficients, so two calibrations that differ only in model give
    // different records.
    text += model_name(distortion.model);
    for (const double coefficient : distortion.coefficients) {
        char number[32];
        std::snprintf(number, sizeof number, " %.17g", coefficient);
        text += number;
    }
    text += '\n';
}

}  // namespace

std::vector<std::pair<std::string, std::string>> run_option_values(const RectifyOptions& options,
                                                                   const OutputSettings& outputs) {
    char scale[32];
    std::snprintf(scale, sizeof scale, "%.17g", options.scale);
    std::vector<std::pair<std::string, std::string>> values;
    // Planar runs keep the record they had before there was a choice, so
    // that --resume still takes their folders.
    if (options.projection != Projection::planar) {
        values.emplace_back("projection", projection_name(options.projection));
    }
    std::vector<std::pair<std::string, std::string>> common = {{"view", view_name(options.view)},
            {"interpolation", interpolation_name(options.interpolation)},
            {"scale", scale},
            {"fill", std::to_string(options.left_fill) + " " + std::to_string(options.right_fill)},
            {"zero_disparity", options.zero_disparity ? "1" : "0"},
            {"masks", outputs.masks ? "1" : "0"},
            {"frames", !outputs.frames                          ? "pairs"
                       : outputs.frames == FrameLayout::stacked ? "stacked"
                                                                : "side-by-side"},
            {"join", outputs.join ? "1" : "0"},
            {"format", output_extension(outputs.format, 3).substr(1)},
            {"jpeg_quality", std::to_string(outputs.jpeg_quality)}};
    // Records are compared as whole text, so any change to these names, their order or their
    // formatting makes a folder's existing record differ.
    values.insert(values.end(), common.begin(), common.end());
    return values;
}

std::string describe_run(const Rectifier& rectifier, const OutputSettings& outputs) {
    const StereoCalibration& calibration = rectifier.calibration();
    std::string text = "stereo-rectify-batch run record 1\n";
    append_matrix(text, "K1", calibration.K1);
    append_distortion(text, "D1", calibration.D1);
    append_matrix(text, "K2", calibration.K2);
    append_distortion(text, "D2", calibration.D2);
    append_matrix(text, "R", calibration.R);
    append_matrix(text, "T", calibration.T);
    text += "image_size " + std::to_string(rectifier.image_size().width) + " " +
            std::to_string(rectifier.image_size().height) + "\n";
    for (const auto& [name, value] : run_option_values(rectifier.options(), outputs)) {
        text += name + " " + value + "\n";
    }
    // The given rectification is written only when present, after the options.
    if (const auto& given = rectifier.options().given) {
        append_matrix(text, "given_R1", cv::Mat(given->R1));
        append_matrix(text, "given_R2", cv::Mat(given->R2));
        append_matrix(text, "given_P1", cv::Mat(given->P1));
        append_matrix(text, "given_P2", cv::Mat(given->P2));
    }
    return text;
}

namespace {

enum class RecordMatch { absent, same, different, unusable };

// The record's text, read as a calibration file is: without blocking, a
// regular file of a few kilobytes at most.
RecordMatch check_run_record(const std::string& path, const std::string& description) {
    struct stat info {};
    // Only a missing file counts as absent; any other lstat failure falls through to the read,
    // whose status decides whether the record is usable.
    if (lstat(path.c_str(), &info) != 0 && errno == ENOENT) {
        return RecordMatch::absent;
    }
    const SmallFile record = read_small_file(path, 64 * 1024);
    if (record.status != SmallFileStatus::ok) {
        return RecordMatch::unusable;
    }
    // The comparison is byte for byte, so even a changed digit makes the record different.
    return record.text == description ? RecordMatch::same : RecordMatch::different;
}

// Whether the folder holds an output of any run: a file in one of the
// output folders.
bool holds_outputs(const std::string& output_folder) {
    for (const char* sub : {"left", "right", "left_mask", "right_mask"}) {
        std::error_code error;
        for (const auto& entry :
             std::filesystem::directory_iterator(folder_file(output_folder, sub), error)) {
            // Files whose names start with ".stereo-rectify-" do not count as outputs; a subfolder
            // that cannot be read yields no entries, since the error_code form of the iterator
            // ends at once on error.
            if (!entry.path().filename().string().starts_with(".stereo-rectify-")) {
                return true;
            }
        }
    }
    return false;
}

// An open-file-description lock on the lock file's first byte: shared while a
// run works, exclusive while one decides what the folder holds. Such locks
// convert atomically and belong to the descriptor, not the process.
bool lock(int fd, short type, bool wait) {
    struct flock region {};
    region.l_type = type;
    region.l_whence = SEEK_SET;
    region.l_start = 0;
    region.l_len = 1;
    // F_OFD_SETLK returns at once when another descriptor holds a conflicting lock, F_OFD_SETLKW
    // waits; an interrupted wait is retried, and any other failure returns false with errno set.
    while (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &region) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

std::optional<ClaimRefusal> decide_alone(const std::string& output_folder,
                                         const std::string& description, bool resume,
                                         const std::function<void(const std::string&)>& warn) {
    // What killed runs left behind: no other run is writing here now.
    remove_stale_temporaries(output_folder);
    for (const char* sub : {"left", "right", "left_mask", "right_mask", "preview", "joined"}) {
        remove_stale_temporaries(folder_file(output_folder, sub));
    }
    const std::string record = run_record_path(output_folder);
    const RecordMatch match = check_run_record(record, description);
    // A matching record means the folder was made by the same calibration and options, so it may
    // be written and resumed in as it is.
    if (match == RecordMatch::same) {
        return std::nullopt;
    }
    // A record that exists but cannot be read as a small regular file is never overwritten or
    // removed.
    if (match == RecordMatch::unusable) {
        return ClaimRefusal{"Refusing to write into " + output_folder + ": its run record " +
                            record + " is not a regular file of a few kilobytes."};
    }
    const bool outputs = holds_outputs(output_folder);
    if (outputs && resume) {
        return ClaimRefusal{"Refusing to resume in " + output_folder + ": " +
                            (match == RecordMatch::absent
                                 ? "it holds outputs but no record (" + record +
                                       ") of the calibration and options that made them."
                                 : "its outputs were made with another calibration or other "
                                   "options (" + record + ").")};
    }
    if (outputs && match == RecordMatch::different) {
        // The folder now mixes two runs' outputs: no later run may resume in it.
        std::error_code ignored;
        // With the record gone, a later --resume finds outputs and no record, and refuses the
        // folder.
        std::filesystem::remove(record, ignored);
        warn("warning: " + output_folder +
             " held outputs made with another calibration or other options; they are kept "
             "where this run does not replace them, and --resume will refuse the folder.");
        return std::nullopt;
    }
    if (outputs) {
        return std::nullopt;  // outputs of unknown making: no record, so no resume later
    }
    // Reached only when the folder holds no outputs, so an absent or different record is replaced
    // by this run's description.
    if (!replaceable_by_output(record) || !write_file_atomically(record, description)) {
        return ClaimRefusal{"Cannot write file " + record + ".", false};
    }
    return std::nullopt;
}

}  // namespace

std::string run_record_path(const std::string& output_folder) {
    return folder_file(output_folder, RUN_RECORD_NAME);
}

std::string run_lock_path(const std::string& output_folder) {
    return folder_file(output_folder, RUN_LOCK_NAME);
}

FolderClaim& FolderClaim::operator=(FolderClaim&& other) noexcept {
    // Swapping hands this claim's old descriptor to other, whose destructor then closes it.
    std::swap(lock_fd_, other.lock_fd_);
    return *this;
}

FolderClaim::~FolderClaim() {
    // A negative descriptor means the claim holds no lock.
    if (lock_fd_ >= 0) {
        close(lock_fd_);
    }
}

std::variant<FolderClaim, ClaimRefusal> claim_output_folder(
    const std::string& output_folder, const std::string& description, bool resume,
    const std::function<void(const std::string&)>& warn) {
    const std::string lock_path = run_lock_path(output_folder);
    // O_NONBLOCK keeps the open from blocking on a FIFO and O_NOFOLLOW refuses a symbolic link;
    // the mode is still reduced by the umask.
    const int fd = open(lock_path.c_str(),
                        O_RDWR | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0666);
    struct stat info {};
    // fstat checks what was actually opened, so a directory or device at that path is refused.
    if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        if (fd >= 0) {
            close(fd);
        }
        return ClaimRefusal{"Cannot use " + lock_path + " to lock the folder: " +
                                (fd < 0 ? std::strerror(errno) : "it is not a regular file") + ".",
                            fd >= 0};
    }
    // From here the claim owns the descriptor, so every refusal below closes it through the
    // destructor.
    FolderClaim claim(fd);
    if (lock(fd, F_WRLCK, false)) {
        // Alone in the folder: decide what it holds, then share it.
        if (auto refusal = decide_alone(output_folder, description, resume, warn)) {
            return *refusal;
        }
        // OFD locks convert atomically, so no other run can take the exclusive lock between the
        // decision and the shared lock.
        lock(fd, F_RDLCK, true);
        return claim;
    }
    // Other runs work in the folder: only one of the same record may join them.
    if (!lock(fd, F_RDLCK, true)) {
        return ClaimRefusal{"Cannot lock " + lock_path + ": " + std::strerror(errno) + ".", false};
    }
    if (check_run_record(run_record_path(output_folder), description) !=
        RecordMatch::same) {
        return ClaimRefusal{"Refusing to write into " + output_folder +
                            ": another run holds it, with another calibration or other "
                            "options."};
    }
    return claim;
}

}  // namespace rectify
