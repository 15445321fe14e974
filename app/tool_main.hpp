#pragma once
// What the batch and check tools' mains share: the command line's help,
// version and usage errors, the process-wide settings only a main may make,
// and the last line of defence that turns any exception into one message.

#include <cstdio>
#include <functional>
#include <new>
#include <string>

#include <opencv2/core/utility.hpp>
#include <opencv2/core/utils/logger.hpp>

#include "app/batch_command_line.hpp"
#include "imagefiles/signal_cleanup.hpp"
#include "imaging/huge_page_allocator.hpp"

namespace rectify {

struct Tool {
    const char* name;     // "stereo-rectify-batch"
    const char* version;  // "1.4.0"
    const char* help;
    const char* verb;     // "rectify": "Cannot rectify: out of memory."
    int failure_status;   // the exit status of a failure no step foresaw
};

inline int tool_failure(const Tool& tool, const std::string& line, int status) {
    std::fprintf(stderr, "%s: %s\n", tool.name, line.c_str());
    return status;
}

// Parses the command line with parse, answers --help, --version and usage
// errors (status 2), then runs run(line) with OpenCV silent and
// single-threaded (the tools spread the work over threads of their own),
// images on huge pages, and temporaries removed on signals.
inline int tool_main(const Tool& tool, int argc, char** argv,
                     const std::function<std::string(int, char**, BatchCommandLine&)>& parse,
                     const std::function<int(const BatchCommandLine&)>& run) {
    BatchCommandLine line;
    if (const std::string problem = parse(argc, argv, line); !problem.empty()) {
        std::fprintf(stderr, "%s: %s (see --help)\n", tool.name, problem.c_str());
        return 2;
    }
    if (line.help) {
        std::fputs(tool.help, stdout);
        return 0;
    }
    if (line.version) {
        std::printf("%s %s\n", tool.name, tool.version);
        return 0;
    }
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    cv::setNumThreads(1);
    use_huge_pages_for_images();
    remove_temporaries_on_signals();
    const std::string cannot = std::string("Cannot ") + tool.verb + ": ";
    try {
        return run(line);
    } catch (const std::bad_alloc&) {
        return tool_failure(tool, cannot + "out of memory.", tool.failure_status);
    } catch (const cv::Exception& error) {
        return tool_failure(tool,
                            error.code == cv::Error::StsNoMem
                                ? cannot + "out of memory."
                                : cannot + "the image library failed (" + error.err + ").",
                            tool.failure_status);
    } catch (const std::exception& error) {
        return tool_failure(tool, cannot + error.what(), tool.failure_status);
    }
}

}  // namespace rectify
