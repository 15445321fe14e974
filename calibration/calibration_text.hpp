#pragma once
// What the calibration loaders learn from a file's text before any parser
// sees it: its format, whether it nests deeper than the parsers can follow,
// and the whole numbers OpenCV would not read as written.

#include <cstddef>
#include <map>
#include <string>

namespace rectify {

// Every calibration file is a few KB; a larger one is refused before it is
// parsed. OpenCV's parser takes some 15 bytes of memory per byte of text at
// worst (60 MB for 4 MiB); camera chains go to yaml-cpp, which takes some 250
// (1 GB for 4 MiB of a list of short items), hence their lower bound, which
// keeps it under 100 MB.
inline constexpr std::size_t MAX_CALIBRATION_FILE_BYTES = std::size_t{4} << 20;  // 4 MiB
inline constexpr std::size_t MAX_CAMERA_CHAIN_BYTES = std::size_t{256} << 10;    // 256 KiB

enum class CalibrationFormat {
    yaml,          // OpenCV FileStorage YAML (with or without its "%YAML" line)
    xml,           // OpenCV FileStorage XML
    json,          // OpenCV FileStorage JSON
    camera_chain,  // a robotics toolbox's camera chain, for yaml-cpp
    // The JSON calibration of a visual-inertial odometry toolkit (a top-level
    // "value0" object holding "intrinsics"), for OpenCV's JSON parser.
    odometry_json,
};

// Told from the first bytes and the top-level keys, without parsing: text
// starting (after blanks) with "%YAML" is YAML, with '<' XML, with '{' JSON
// (the odometry toolkit's when its top-level object's "value0" is an object
// with the key "intrinsics"); otherwise a top-level line "cam0:" makes a camera chain, and anything else
// is taken for FileStorage YAML without its first line.
CalibrationFormat calibration_format(const std::string& text);

// A whole number written so that OpenCV's FileStorage reads another value: it
// reads whole numbers with strtol into a 32-bit int, so 4294967832 reads as
// 536, 99999999999999999999999 as -1, 010 as 8 (octal) and 0x10 as 16.
struct MisreadNumber {
    std::string written;  // as in the file
    long long read = 0;   // what OpenCV makes of it
    // The odometry toolkit's JSON: the number's key path with list indices
    // ("value0.resolution[1][0]"). Lists are in the order of their indices,
    // so the first misread number under a path lies in the lowest list
    // entries, the ones read.
    std::string where;
};

struct CalibrationText {
    // Deeper than MAX_NESTING by the count below: refused before parsing.
    bool too_deep = false;
    // FileStorage formats: the first misread number under each top-level key
    // (the number's own key may be nested, e.g. K1's rows). The odometry
    // toolkit's JSON: under the number's key path without list indices
    // ("value0.intrinsics.intrinsics.fx", "value0.resolution").
    std::map<std::string, MisreadNumber> misread_numbers;
};

// The parsers (OpenCV's and yaml-cpp's) descend one level of recursion for
// each level of nesting, a few hundred bytes of stack each. No calibration
// nests more than 5 levels; 256 levels stay within some 128 KB of stack, far
// below any thread's, and leave room for the levels the count below cannot
// rule out.
inline constexpr int MAX_NESTING = 256;

// Scans the text as the parser of its format will read it. The nesting is
// counted as an upper bound of the parser's depth at every point:
//
// - XML: elements, with comments, processing instructions and directives
//   skipped as the parser skips them (OpenCV's XML allows no '<' in text or
//   attribute values, so every other '<' opens or closes an element).
// - JSON: brackets outside strings and comments ("//", "/* */"), which
//   OpenCV's JSON parser skips.
// - YAML: brackets, plus the block levels a line can open (one per column of
//   indentation, one per ':' or '-' indicator on it). Comment lines are
//   skipped. A closing bracket counts only where it cannot be text to the
//   parser: not after a '#', a quote or a '!' on its line, nor before the
//   line's last ':' (OpenCV reads a key up to its ':'); every token of OpenCV's
//   YAML ends on its line, so no other text can hide one. Opening brackets
//   always count. For camera chains (yaml-cpp, whose quoted text may span
//   lines) the same count is a first line of defence; yaml-cpp's own depth
//   limit is the second.
//
// In every format a closing bracket or tag at depth 0 leaves the depth at 0
// (never below), so stray closers cannot make room for later openers.
CalibrationText scan_calibration_text(const std::string& text, CalibrationFormat format);

}  // namespace rectify
