#pragma once
// JSON text for the reports: string literals for any bytes.

#include <string>
#include <string_view>

namespace rectify {

// A JSON string literal for any bytes, itself valid UTF-8: quotes,
// backslashes and control characters escaped, valid UTF-8 kept as it is, and
// every byte that is not part of valid UTF-8 written as the escape \udcXX (XX
// its value), the lone surrogate of Python's "surrogateescape" convention. So
// a name that is not UTF-8 comes back byte for byte:
// os.fsencode(json.loads(text)) in Python (or s.encode("utf-8",
// "surrogateescape")). Such escapes never stand for real text: UTF-8 cannot
// hold a lone surrogate.
std::string json_string(std::string_view text);

}  // namespace rectify
