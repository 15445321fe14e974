#include "calibration/file_storage_values.hpp"

#include <cctype>
#include <climits>
#include <cmath>
#include <set>

namespace rectify {
namespace {

// The channels of an OpenCV matrix's element type ("d", "3d"); 0 when dt is
// not one element type.
int channels_of(const std::string& dt) {
    std::size_t digits = 0;
    while (digits < dt.size() && std::isdigit(static_cast<unsigned char>(dt[digits]))) {
        ++digits;
    }
    if (dt.size() != digits + 1 || std::string("ucwsifdh").find(dt[digits]) == std::string::npos ||
        digits > 3) {
        return 0;
    }
    return digits == 0 ? 1 : std::stoi(dt.substr(0, digits));
}

// An OpenCV matrix (a map of rows, cols, dt and data). Its shape is checked
// against its data before OpenCV allocates anything: rows and cols are the
// file's word, and a huge pair of them would allocate gigabytes.
cv::Mat read_opencv_matrix(const cv::FileNode& node, const KeyOrigin& origin) {
    refuse_repeated_keys(node, origin);
    const cv::FileNode rows = node["rows"], cols = node["cols"], dt = node["dt"],
                       data = node["data"];
    const auto count = [](const cv::FileNode& n) {
        const double v = is_number(n) ? static_cast<double>(n) : 0.0;
        return v >= 1.0 && v <= INT_MAX && v == std::floor(v) ? static_cast<long long>(v) : 0LL;
    };
    const long long row_count = count(rows), column_count = count(cols);
    const int channels = dt.isString() ? channels_of(static_cast<std::string>(dt)) : 0;
    if (row_count == 0 || column_count == 0 || channels == 0 || data.isNone() ||
        !node["sizes"].isNone()) {
        fail_key(origin, "is not a matrix");
    }
    // In double: exact up to 2^53, and a product beyond it cannot match.
    if (static_cast<double>(row_count) * static_cast<double>(column_count) * channels !=
        static_cast<double>(data.size())) {
        fail_key(origin, "is not a matrix (it is " + std::to_string(row_count) + " x " +
                             std::to_string(column_count) + ", but its data has " +
                             std::to_string(data.size()) +
                             (data.size() == 1 ? " element)" : " elements)"));
    }
    cv::Mat m;
    try {
        node >> m;
    } catch (const cv::Exception&) {
        m.release();
    } catch (const std::bad_alloc&) {
        m.release();
    }
    if (m.empty() || m.dims != 2) {
        fail_key(origin, "is not a matrix");
    }
    cv::Mat d;
    m.reshape(1, m.rows).convertTo(d, CV_64F);
    return d;
}

}  // namespace

bool is_number(const cv::FileNode& node) {
    return node.isInt() || node.isReal();
}

// Fails when a map gives a key more than once (the parsers keep both, and a
// lookup finds the first). origin names the map ("" for the file's top level).
void refuse_repeated_keys(const cv::FileNode& map, const KeyOrigin& origin) {
    std::set<std::string> seen;
    for (const cv::FileNode& item : map) {
        const std::string name = item.name();
        if (!seen.insert(name).second) {
            fail_key({origin.file, origin.key.empty() ? name : origin.key + "." + name},
                     "is given more than once");
        }
    }
}

// A node as a one-channel CV_64F matrix: an OpenCV matrix, a number, or a
// (possibly nested, one level) sequence of numbers. An empty list is refused:
// it would stand for a matrix of no elements, which no part of a calibration
// is (leaving D1 or D2 out is how a file says there is no distortion).
cv::Mat read_matrix(const cv::FileNode& node, const KeyOrigin& origin) {
    if (is_number(node)) {
        return cv::Mat(1, 1, CV_64F, cv::Scalar(static_cast<double>(node)));
    }
    if (node.isMap()) {
        return read_opencv_matrix(node, origin);
    }
    if (!node.isSeq()) {
        fail_key(origin, "is not a matrix or a list of numbers");
    }
    if (node.size() == 0) {
        fail_key(origin, "is an empty list");
    }
    std::vector<double> values;
    const bool nested = node[0].isSeq();
    std::size_t rows = 0, columns = 0;
    for (const cv::FileNode& item : node) {
        if (nested && item.isSeq()) {
            std::size_t count = 0;
            for (const cv::FileNode& element : item) {
                if (!is_number(element))
                    fail_key(origin, "has an element that is not a number");
                values.push_back(static_cast<double>(element));
                ++count;
            }
            if (count == 0)
                fail_key(origin, "has an empty row");
            if (rows > 0 && count != columns)
                fail_key(origin, "has rows of unequal length");
            columns = count;
        } else if (!nested && is_number(item)) {
            values.push_back(static_cast<double>(item));
        } else {
            fail_key(origin, "has an element that is not a number");
        }
        ++rows;
    }
    if (!nested) {
        return cv::Mat(values, true).reshape(1, 1);
    }
    return cv::Mat(values, true).reshape(1, static_cast<int>(rows));
}

std::string shape_of(const cv::Mat& m) {
    return std::to_string(m.rows) + " x " + std::to_string(m.cols);
}

// A 3 x 3 matrix; a flat list of 9 numbers is read row by row.
cv::Mat as_3x3(const Found& found) {
    const cv::Mat& m = found.matrix;
    if (m.rows == 3 && m.cols == 3)
        return m;
    if (m.rows == 1 && m.cols == 9)
        return m.reshape(1, 3);
    fail_key(found.origin, "is " + shape_of(m) + " (3 x 3 expected)");
}

// A vector: one row or one column.
std::vector<double> as_vector(const Found& found) {
    const cv::Mat& m = found.matrix;
    if (m.rows != 1 && m.cols != 1) {
        fail_key(found.origin, "is " + shape_of(m) + " (one row or one column expected)");
    }
    return std::vector<double>(m.begin<double>(), m.end<double>());
}

std::vector<double> as_vector(const Found& found, std::size_t count) {
    std::vector<double> v = as_vector(found);
    if (v.size() != count) {
        fail_key(found.origin, "has " + std::to_string(v.size()) + " elements (" +
                                   std::to_string(count) + " expected)");
    }
    return v;
}

// A side of the image: a positive whole number (as a double, to be checked
// with the other side against the largest image).
double as_side(const Found& found, double value) {
    if (!(value >= 1.0 && value == std::floor(value))) {
        fail_key(found.origin, "is not a positive whole number of pixels");
    }
    return value;
}

cv::FileStorage open_storage(const std::string& path, std::string text, const char* failure) {
    const std::size_t start = text.find_first_not_of(" \t\r\n");
    const bool marked = start != std::string::npos && (text.compare(start, 5, "%YAML") == 0 ||
                                                       text[start] == '<' || text[start] == '{');
    if (!marked) {
        text = "%YAML:1.0\n" + text;
    }
    cv::FileStorage storage;
    try {
        storage.open(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
    } catch (const cv::Exception&) {
        storage.release();
    }
    if (!storage.isOpened() || !storage.root().isMap()) {
        fail_file(path, failure);
    }
    return storage;
}

}  // namespace rectify
