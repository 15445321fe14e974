#pragma once
// The record an output folder keeps of the run that writes it: the
// calibration and every option the outputs depend on. A resumed run checks it,
// so outputs made with another calibration or other options are never mixed
// with new ones.

#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <opencv2/core.hpp>

#include "core/rectifier.hpp"
#include "recordings/output_names.hpp"

namespace rectify {

// The record's file name within the output folder.
inline constexpr const char* RUN_RECORD_NAME = "stereo-rectify-batch.run";

// What the outputs depend on, as text: every calibration value at full
// precision, the image size, and every option that shapes the outputs
// (run_option_values). Not the number of jobs nor the shard, which change
// nothing in the outputs.
std::string describe_run(const Rectifier& rectifier, const OutputSettings& outputs);

// Each option that shapes the outputs, as its name in the record and its
// value: the view, the sampling, the scale, the fills, zero disparity, the
// masks, the format and the JPEG quality.
std::vector<std::pair<std::string, std::string>> run_option_values(const RectifyOptions& options,
                                                                   const OutputSettings& outputs);

// The lock file beside the record: every run holds it shared while it
// writes into the folder; a run that would make the folder its own (write or
// replace the record) must be alone there.
inline constexpr const char* RUN_LOCK_NAME = "stereo-rectify-batch.lock";

// The record file and the lock file of an output folder.
std::string run_record_path(const std::string& output_folder);
std::string run_lock_path(const std::string& output_folder);

// An output folder held by a run: the folder's lock, released when destroyed.
class FolderClaim {
  public:
    FolderClaim() = default;
    explicit FolderClaim(int lock_fd) : lock_fd_(lock_fd) {}
    FolderClaim(FolderClaim&& other) noexcept : lock_fd_(other.lock_fd_) { other.lock_fd_ = -1; }
    FolderClaim& operator=(FolderClaim&& other) noexcept;
    ~FolderClaim();

  private:
    int lock_fd_ = -1;
};

// Why a run may not write into a folder: the line, and whether it is the
// user's to change (exit 2) rather than a failure (exit 1).
struct ClaimRefusal {
    std::string line;
    bool usage = true;
};

// Makes the output folder this run's, atomically against other runs:
// - no record, or a record of this run: the record is written (or kept);
// - another run's record and no output in the folder: taken over, silently;
// - another run's record beside its outputs: refused with resume, else the
//   record is removed (the folder then mixes two runs, and no later run may
//   resume in it) and warn is called with the line to print;
// - outputs but no record: refused with resume, else left without a record;
// - another run working in the folder now with other options (or a record
//   that is not a regular file): refused.
// Runs of the same record (shards of one list) share the folder.
std::variant<FolderClaim, ClaimRefusal> claim_output_folder(
    const std::string& output_folder, const std::string& description, bool resume,
    const std::function<void(const std::string&)>& warn);

}  // namespace rectify
