#pragma once
// printf-style formatting into a std::string.

#include <string>

namespace rectify {

std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace rectify
