#include "calibration/json_text.hpp"

#include <algorithm>

namespace rectify {
namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

}  // namespace

// The next string of JSON text at text[at] == '"': its content (escapes
// taken as the character they escape) and where it ends (its closing quote).
std::size_t json_string(const std::string& text, std::size_t at, std::string& content) {
    content.clear();
    std::size_t j = at + 1;
    for (; j < text.size() && text[j] != '"'; ++j) {
        if (text[j] == '\\' && j + 1 < text.size()) {
            ++j;
        }
        content += text[j];
    }
    return j;
}

// Where a JSON comment starting at text[i] ("//" or "/*") ends (its last
// character), or npos when text[i] starts none.
std::size_t json_comment_end(const std::string& text, std::size_t i) {
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    if (text[i] != '/' || (next != '/' && next != '*')) {
        return std::string::npos;
    }
    const std::size_t end = next == '/' ? text.find('\n', i) : text.find("*/", i + 2);
    return end == std::string::npos ? text.size() : end + (next == '/' ? 0 : 1);
}

// Whether JSON text's top-level object holds, under outer, an object with
// the key inner.
bool json_has_nested_key(const std::string& text, const std::string& outer,
                         const std::string& inner) {
    int depth = 0;
    bool outer_next = false;  // the value after outer's ':' comes next
    bool in_outer = false;    // within outer's object (at depth 2)
    std::string last_string;
    bool after_string = false;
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
            continue;
        }
        if (c == ':' && after_string) {
            if (in_outer && depth == 2 && last_string == inner) {
                return true;
            }
            outer_next = depth == 1 && last_string == outer;
        } else if (c == '{' || c == '[') {
            ++depth;
            in_outer = in_outer || (outer_next && c == '{' && depth == 2);
            outer_next = false;
        } else if (c == '}' || c == ']') {
            in_outer = in_outer && depth != 2;
            depth = std::max(0, depth - 1);
        } else {
            outer_next = false;
        }
        after_string = false;
    }
    return false;
}

}  // namespace rectify
