/*
 * Turns checked pairs into text: a status word, a readable line per pair, a single-line JSON
 * document, and a calibration as YAML. The JSON is built by string concatenation, with small
 * helpers returning fragments that check_json splices in. number turns non-finite values into null
 * so the output stays valid JSON.
 */
#include "recordings/check_report.hpp"

#include <cmath>

#include "text/format_text.hpp"
#include "text/json.hpp"

namespace rectify {
namespace {

// NaN or infinite values become the JSON literal null, which JSON needs because it cannot write
// them; finite ones use the given printf format, four decimals by default.
std::string number(double value, const char* format = "%.4f") {
    return std::isfinite(value) ? format_text(format, value) : "null";
}

// Returns bare members without braces, so callers can add their own keys to the same object.
std::string statistics_json(const DyStatistics& s) {
    return format_text("\"matches\": %zu, ", s.matches) + "\"median_dy\": " + number(s.median_dy) +
           ", \"median_abs_dy\": " + number(s.median_abs_dy) +
           ", \"p90_abs_dy\": " + number(s.p90_abs_dy);
}

std::string drift_json(const DriftModel& drift) {
    if (!drift.fitted) {
        return "null";
    }
    return "{\"offset_px\": " + number(drift.offset) + ", \"per_x\": " +
           number(drift.per_x, "%.7f") + ", \"per_y\": " + number(drift.per_y, "%.7f") +
           ", \"pitch_degrees\": " + number(drift.pitch_degrees) +
           ", \"roll_degrees\": " + number(drift.roll_degrees) +
           ", \"focal_ratio\": " + number(drift.focal_ratio, "%.6f") + "}";
}

// The path goes through json_string for escaping; written tells whether the refined calibration's
// file was saved.
std::string refinement_json(const RefinementReport& r) {
    return "{\"pitch_degrees\": " + number(r.refinement.pitch_degrees) +
           ", \"yaw_degrees\": " + number(r.refinement.yaw_degrees) +
           ", \"roll_degrees\": " + number(r.refinement.roll_degrees) +
           ", \"focal_ratio\": " + number(r.refinement.focal_ratio, "%.6f") +
           ", \"median_abs_dy_before\": " + number(r.before.median_abs_dy) +
           ", \"median_abs_dy_after\": " + number(r.after.median_abs_dy) +
           ", \"file\": " + json_string(r.path) + ", \"written\": " +
           (r.written ? "true" : "false") + "}";
}

std::string matches_json(const PairCheck& check) {
    // Starts with a comma because it is appended after the status member of a pair object that is
    // still open.
    std::string text = ", \"kept_matches\": [";
    for (std::size_t i = 0; i < check.matches.size(); ++i) {
        const DyMatch& m = check.matches[i];
        // Each match is a five-number array; only the first gets no leading separator.
        text += format_text("%s[%.3f, %.3f, %.3f, %.3f, %.4f]", i ? ", " : "", m.left.x, m.left.y,
                            m.right.x, m.right.y, m.dy);
    }
    return text + "]";
}

}  // namespace

std::string check_status(const CheckedPair& pair) {
    // A recorded failure wins over the match count.
    if (!pair.failure.empty()) {
        return pair.failure;
    }
    return pair.check.enough ? "ok" : "too few matches";
}

std::string check_line(const CheckedPair& pair) {
    std::string line = "pair " + std::to_string(pair.index) + " (" + pair.pair.left + ", " +
                       pair.pair.right + "): ";
    // Unmeasured pairs end the line early: the match count when there were too few, otherwise the
    // failure text.
    if (!pair.failure.empty() || !pair.check.enough) {
        if (pair.failure.empty()) {
            return line + format_text("too few matches (%zu).", pair.check.matches.size());
        }
        return line + pair.failure;
    }
    const DyStatistics& s = pair.check.statistics;
    return line + format_text("%zu matches, median dy %+.3f px, median |dy| %.3f px, 90 %% |dy| "
                              "%.3f px",
                              s.matches, s.median_dy, s.median_abs_dy, s.p90_abs_dy);
}

std::string check_json(const std::vector<CheckedPair>& pairs, const RunCheck& run,
                       const DriftModel& drift, double max_dy,
                       const std::optional<RefinementReport>& refinement, bool with_matches) {
    std::string text = "{\"pairs\": [";
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const CheckedPair& pair = pairs[i];
        DyStatistics s = pair.check.statistics;
        // A pair without enough matches reports default statistics instead of its computed ones,
        // keeping only how many matches it had.
        if (!pair.check.enough) {
            s = DyStatistics{};
            s.matches = pair.check.matches.size();
        }
        text += (i ? ", " : "") + format_text("{\"index\": %zu, \"left\": ", pair.index) +
                json_string(pair.pair.left) + ", \"right\": " + json_string(pair.pair.right) +
                ", " + statistics_json(s) + ", \"status\": " + json_string(check_status(pair));
        // Matches are listed only for pairs that had enough of them.
        if (with_matches && pair.check.enough) {
            text += matches_json(pair.check);
        }
        text += "}";
    }
    // The run object closes here, so refinement is added beside it at the top level.
    text += "], \"run\": {" + statistics_json(run.statistics) +
            format_text(", \"pairs_measured\": %zu", run.measured_pairs) +
            ", \"max_dy\": " + number(max_dy) + ", \"drift\": " + drift_json(drift) + "}";
    if (refinement) {
        text += ", \"refinement\": " + refinement_json(*refinement);
    }
    return text + "}";
}

std::string calibration_yaml(const StereoCalibration& c) {
    // A single distortion_model key serves both cameras, so differing models give an empty string
    // unless one side has no distortion.
    if (c.D1.model != c.D2.model && !c.D1.is_none() && !c.D2.is_none()) {
        return {};
    }
    // When D1 has no distortion, D2's model names the key.
    const Distortion& lens = c.D1.is_none() ? c.D2 : c.D1;
    // MEMORY makes the storage collect the text in memory, and releaseAndGetString returns it
    // instead of a file being written.
    cv::FileStorage storage(
        ".yml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY | cv::FileStorage::FORMAT_YAML);
    if (c.image_size) {
        storage << "image_width" << c.image_size->width << "image_height" << c.image_size->height;
    }
    storage << "distortion_model" << model_name(lens.model);
    storage << "K1" << c.K1;
    if (!c.D1.coefficients.empty()) {
        // Coefficients are copied into a one-row matrix; an empty list omits the key.
        storage << "D1" << cv::Mat(c.D1.coefficients, true).reshape(1, 1);
    }
    storage << "K2" << c.K2;
    if (!c.D2.coefficients.empty()) {
        storage << "D2" << cv::Mat(c.D2.coefficients, true).reshape(1, 1);
    }
    storage << "R" << c.R << "T" << c.T;
    return storage.releaseAndGetString();
}

}  // namespace rectify
