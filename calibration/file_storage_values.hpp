#pragma once
// Values of an OpenCV FileStorage file as a calibration takes them: numbers,
// matrices (OpenCV's or plain nested lists), vectors and image sides, each
// failure one line naming the file and the key.

#include <cstddef>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "calibration/calibration_source.hpp"

namespace rectify {

// Opens a FileStorage text (YAML without its "%YAML" line gets one); a text
// that is no FileStorage map fails with failure ("it is not ...") naming the
// file.
cv::FileStorage open_storage(const std::string& path, std::string text, const char* failure);

// A value found in a file: a matrix of CV_64F (numbers), or a string.
struct Found {
    KeyOrigin origin;
    cv::Mat matrix;
    std::string text;
};

bool is_number(const cv::FileNode& node);

// Fails when a map gives a key more than once (the parsers keep both, and a
// lookup finds the first). origin names the map ("" for the file's top level).
void refuse_repeated_keys(const cv::FileNode& map, const KeyOrigin& origin);

// A node as a one-channel CV_64F matrix: an OpenCV matrix, a number, or a
// (possibly nested, one level) sequence of numbers. An empty list is refused:
// it would stand for a matrix of no elements, which no part of a calibration
// is (leaving D1 or D2 out is how a file says there is no distortion).
cv::Mat read_matrix(const cv::FileNode& node, const KeyOrigin& origin);

// "3 x 3".
std::string shape_of(const cv::Mat& m);

// A 3 x 3 matrix; a flat list of 9 numbers is read row by row.
cv::Mat as_3x3(const Found& found);

// A vector: one row or one column; with count, of that many elements.
std::vector<double> as_vector(const Found& found);
std::vector<double> as_vector(const Found& found, std::size_t count);

// A side of the image: a positive whole number (as a double, to be checked
// with the other side against the largest image).
double as_side(const Found& found, double value);

}  // namespace rectify
