#include "calibration/calibration_text.hpp"

#include "calibration/json_text.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

namespace rectify {
namespace {

bool is_digit(char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

bool is_alnum(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The nesting count, never below zero.
class Depth {
  public:
    explicit Depth(CalibrationText& result) : result_(result) {}
    int value() const { return depth_; }
    void open(int extra = 0) {
        ++depth_;
        check(extra);
    }
    void close() { depth_ = std::max(0, depth_ - 1); }
    // Whether depth plus extra (levels counted elsewhere) is too deep.
    void check(int extra) {
        if (depth_ + extra > MAX_NESTING) {
            result_.too_deep = true;
        }
    }

  private:
    CalibrationText& result_;
    int depth_ = 0;
};

// At text[at], where OpenCV's YAML and XML parsers (and, for a value, its
// JSON parser) take a number: sets misread when it is a whole number OpenCV
// reads as another value. Returns where the number ends (at + 1 when there is
// none).
std::size_t read_number(const std::string& text, std::size_t at,
                        std::optional<MisreadNumber>& misread) {
    const char c = text[at];
    const char d = at + 1 < text.size() ? text[at + 1] : '\0';
    const bool sign = c == '-' || c == '+';
    if (!(is_digit(c) || (sign && (is_digit(d) || d == '.')) || (c == '.' && is_alnum(d)))) {
        return at + 1;
    }
    std::size_t end = at + (sign ? 1 : 0);
    while (end < text.size() && is_digit(text[end])) {
        ++end;
    }
    // The parsers take a '.' or an 'e' after the digits for a real number
    // (strtod, exact enough); anything else is a whole number for strtol.
    if (end < text.size() && (text[end] == '.' || text[end] == 'e')) {
        return end + 1;
    }
    const char* start = text.c_str() + at;
    char* read_end = nullptr;
    errno = 0;
    const long read = std::strtol(start, &read_end, 0);  // as OpenCV reads it
    const bool out_of_range = errno == ERANGE;
    if (read_end == start) {
        return at + 1;
    }
    char* decimal_end = nullptr;
    errno = 0;
    const long decimal = std::strtol(start, &decimal_end, 10);  // as it is written
    const int stored = static_cast<int>(read);                  // OpenCV's (int) cast
    if (out_of_range || errno == ERANGE || read != stored || decimal_end != read_end ||
        decimal != read) {
        // As written: "08" is all of it, though strtol reads the "0" alone.
        const char* written_end = std::max<const char*>(read_end, decimal_end);
        misread = MisreadNumber{std::string(start, written_end), static_cast<long long>(stored), {}};
    }
    return static_cast<std::size_t>(read_end - text.c_str());
}

// read_number, a misread number recorded under key (the first one only).
std::size_t check_number(const std::string& text, std::size_t at, const std::string& key,
                         CalibrationText& result) {
    std::optional<MisreadNumber> misread;
    const std::size_t end = read_number(text, at, misread);
    if (misread) {
        result.misread_numbers.emplace(key, std::move(*misread));
    }
    return end;
}

// OpenCV's YAML (or yaml-cpp's, for the nesting alone), line by line.
void scan_yaml(const std::string& text, bool numbers, CalibrationText& result) {
    Depth flow(result);
    std::string key;  // the current top-level key
    for (std::size_t line = 0; line < text.size();) {
        std::size_t end = text.find('\n', line);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::size_t first = line;
        while (first < end && is_blank(text[first])) {
            ++first;
        }
        const int indentation = static_cast<int>(first - line);
        // A line that starts with '#' is a comment to both parsers (or, to
        // yaml-cpp, text of a quoted or block scalar): no nesting there.
        if (first == end || text[first] == '#') {
            line = end + 1;
            continue;
        }
        // A closing bracket before the line's last ':' may be part of a key.
        std::size_t after_last_colon = first;
        for (std::size_t i = first; i < end; ++i) {
            after_last_colon = text[i] == ':' ? i + 1 : after_last_colon;
        }
        if (indentation == 0 && text[first] != '%' && text[first] != '-' && text[first] != '.') {
            // A top-level key, up to its ':'.
            std::size_t key_end = text.find(':', first);
            key_end = key_end == std::string::npos || key_end > end ? end : key_end;
            while (key_end > first && is_blank(text[key_end - 1])) {
                --key_end;
            }
            key = text.substr(first, key_end - first);
        }
        // Block levels: one per column of indentation (the enclosing levels
        // sit at smaller columns), one more, and one per indicator.
        int block = indentation + 1;
        bool maybe_text = false;  // past a '#', a quote or a '!' on this line
        bool comment = false;     // past a '#' that starts a comment
        char quote = '\0';        // within a quoted string, for the numbers
        for (std::size_t i = first; i < end; ++i) {
            const char c = text[i];
            const char previous = i > first ? text[i - 1] : ' ';
            const bool token_start = i == first || previous == ' ' || previous == '[' ||
                                     previous == '{' || previous == ',' || previous == ':';
            if (c == '#' || c == '\'' || c == '"' || c == '!') {
                maybe_text = true;
            }
            if (quote != '\0') {
                quote = c == quote ? '\0' : quote;
            } else if ((c == '\'' || c == '"') && token_start) {
                quote = c;
            } else if (c == '#' && (i == first || previous == ' ')) {
                comment = true;
            }
            if (c == '[' || c == '{') {
                flow.open();
            } else if (c == ']' || c == '}') {
                if (!maybe_text && i >= after_last_colon) {
                    flow.close();
                }
            } else if (c == ':' || (c == '-' && !(i + 1 < end &&
                                                  (is_digit(text[i + 1]) || text[i + 1] == '.')))) {
                ++block;
            } else if (numbers && token_start && quote == '\0' && !comment) {
                i = check_number(text, i, key, result) - 1;
                i = std::min(i, end - 1);
            }
            flow.check(block);
        }
        line = end + 1;
    }
}

// OpenCV's JSON: strings in double quotes with backslash escapes, comments
// "//" to the line end and "/* */". by_path: misread numbers under their key
// paths rather than their top-level keys.
void scan_json(const std::string& text, bool by_path, CalibrationText& result) {
    Depth depth(result);
    JsonPath path;
    std::string key, last_string;
    bool after_string = false;  // the last token was a string (a key when ':' follows)
    bool value_expected = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (is_blank(c)) {
            continue;
        }
        if (const std::size_t end = json_comment_end(text, i); end != std::string::npos) {
            i = end;
            continue;
        }
        if (c == '"') {
            i = json_string(text, i, last_string);
            after_string = true;
            value_expected = false;
            continue;
        }
        if (c == ':') {
            if (after_string && depth.value() == 1) {
                key = last_string;
            }
            if (after_string) {
                path.set_member(last_string);
            }
            value_expected = true;
        } else if (c == '[' || c == '{') {
            depth.open();
            path.open(c == '{');
            value_expected = c == '[';
        } else if (c == ']' || c == '}') {
            depth.close();
            path.close();
            value_expected = false;
        } else if (c == ',') {
            path.next_element();
            value_expected = true;
        } else if (value_expected) {
            std::optional<MisreadNumber> misread;
            i = read_number(text, i, misread) - 1;
            if (misread && by_path) {
                misread->where = path.value_path(true);
                result.misread_numbers.emplace(path.value_path(false), std::move(*misread));
            } else if (misread) {
                result.misread_numbers.emplace(key, std::move(*misread));
            }
            value_expected = false;
        }
        after_string = false;
    }
}

// OpenCV's XML: every '<' outside a comment starts a tag (the parser allows
// none in text or attribute values), and no '>' ends one early.
void scan_xml(const std::string& text, CalibrationText& result) {
    Depth depth(result);
    std::string key;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (text.compare(i, 4, "<!--") == 0) {
            const std::size_t end = text.find("-->", i + 4);
            i = end == std::string::npos ? text.size() : end + 2;
            continue;
        }
        if (c == '<') {
            std::size_t end = text.find('>', i + 1);
            end = end == std::string::npos ? text.size() : end;
            const char kind = i + 1 < text.size() ? text[i + 1] : '\0';
            if (kind == '/') {
                depth.close();
            } else if (kind != '?' && kind != '!' && !(end < text.size() && text[end - 1] == '/')) {
                depth.open();
                if (depth.value() == 2) {  // a child of <opencv_storage>
                    std::size_t name_end = i + 1;
                    while (name_end < end && (is_alnum(text[name_end]) || text[name_end] == '_' ||
                                              text[name_end] == '-')) {
                        ++name_end;
                    }
                    key = text.substr(i + 1, name_end - i - 1);
                }
            }
            i = end;
            continue;
        }
        if (c == '"') {
            const std::size_t end = text.find_first_of("\"<", i + 1);
            i = end == std::string::npos ? text.size() : (text[end] == '<' ? end - 1 : end);
            continue;
        }
        const char previous = i > 0 ? text[i - 1] : ' ';
        if (is_blank(previous) || previous == '>') {
            i = check_number(text, i, key, result) - 1;
        }
    }
}

bool has_top_level_line(const std::string& text, const std::string& start) {
    for (std::size_t line = 0; line < text.size();) {
        if (text.compare(line, start.size(), start) == 0) {
            const std::size_t after = line + start.size();
            if (after == text.size() || is_blank(text[after]) || text[after] == '#') {
                return true;
            }
        }
        const std::size_t end = text.find('\n', line);
        if (end == std::string::npos) {
            break;
        }
        line = end + 1;
    }
    return false;
}

}  // namespace

CalibrationFormat calibration_format(const std::string& text) {
    std::size_t start = text.find_first_not_of(" \t\r\n");
    start = start == std::string::npos ? text.size() : start;
    if (text.compare(start, 5, "%YAML") == 0) {
        return CalibrationFormat::yaml;
    }
    if (start < text.size() && text[start] == '<') {
        return CalibrationFormat::xml;
    }
    if (start < text.size() && text[start] == '{') {
        return json_has_nested_key(text, "value0", "intrinsics") ? CalibrationFormat::odometry_json
                                                                 : CalibrationFormat::json;
    }
    return has_top_level_line(text, "cam0:") ? CalibrationFormat::camera_chain
                                             : CalibrationFormat::yaml;
}

CalibrationText scan_calibration_text(const std::string& text, CalibrationFormat format) {
    CalibrationText result;
    switch (format) {
        case CalibrationFormat::yaml:
            scan_yaml(text, true, result);
            break;
        case CalibrationFormat::camera_chain:
            scan_yaml(text, false, result);  // yaml-cpp reads numbers as written
            break;
        case CalibrationFormat::json:
            scan_json(text, false, result);
            break;
        case CalibrationFormat::odometry_json:
            scan_json(text, true, result);
            break;
        case CalibrationFormat::xml:
            scan_xml(text, result);
            break;
    }
    return result;
}

}  // namespace rectify
