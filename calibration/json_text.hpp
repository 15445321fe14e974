#pragma once
// JSON text as OpenCV's JSON parser reads it, for the scans that run before
// it (calibration_text.hpp): strings, comments, key paths.

#include <cstddef>
#include <string>
#include <vector>

namespace rectify {

// The key path of a value in JSON: the keys of the objects it lies in, with
// or without the indices of the lists.
class JsonPath {
  public:
    void open(bool object) {
        levels_.push_back({object, in_object() ? member_ : std::string(), 0});
        member_.clear();
    }
    void close() {
        if (!levels_.empty()) {
            levels_.pop_back();
        }
    }
    void set_member(const std::string& name) { member_ = name; }
    void next_element() {
        if (!levels_.empty() && !levels_.back().object) {
            ++levels_.back().index;
        }
    }
    // The path of the value being read: "value0.resolution", or with the
    // indices "value0.resolution[1][0]".
    std::string value_path(bool indices) const {
        std::string path;
        const auto add = [&path](const std::string& key) {
            if (!path.empty()) {
                path += '.';
            }
            path += key;
        };
        for (const Level& level : levels_) {
            if (!level.key.empty()) {
                add(level.key);
            }
            if (indices && !level.object) {
                path += '[';
                path += std::to_string(level.index);
                path += ']';
            }
        }
        if (in_object()) {
            add(member_);
        }
        return path;
    }

  private:
    struct Level {
        bool object;
        std::string key;    // under which the parent object holds it ("" in a list)
        std::size_t index;  // a list's: of the element being read
    };
    bool in_object() const { return !levels_.empty() && levels_.back().object; }
    std::vector<Level> levels_;
    std::string member_;  // the current key of the innermost object
};

// The next string of JSON text at text[at] == '"': its content (escapes
// taken as the character they escape) and where it ends (its closing quote).
std::size_t json_string(const std::string& text, std::size_t at, std::string& content);

// Where a JSON comment starting at text[i] ("//" or "/*") ends (its last
// character), or npos when text[i] starts none.
std::size_t json_comment_end(const std::string& text, std::size_t i);

// Whether JSON text's top-level object holds, under outer, an object with
// the key inner.
bool json_has_nested_key(const std::string& text, const std::string& outer,
                         const std::string& inner);

}  // namespace rectify
