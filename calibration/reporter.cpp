/*
 * Sends each report's bytes unchanged to standard output, flushing after every one.
 */
#include "calibration/reporter.hpp"

#include <cstdio>

namespace rectify {

void StdoutReporter::report(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace rectify
