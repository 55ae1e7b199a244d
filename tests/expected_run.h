// What a capture run shows when it goes as expected, put together from the one
// description of the run (capture_run.h) and the healthy module's frames: the
// console output and the chat on the wire of a run against the healthy
// module, and the pieces the tests use for runs in which some captures fail.
#pragma once

#include "capture_run.h"
#include "scenarios.h"

#include <string>
#include <vector>

namespace emulated_module {

// The summary line of healthy_frames()[capture] once it is stored.
std::string stored_line(size_t capture);
// What a capture prints when it gets no frame: the failed read, if any, then
// "no complete frame for captures/<name>".
std::string no_frame_lines(const std::string &name, const char *read_error = nullptr);
// What every capture prints when none gets a frame.
std::vector<std::string> no_frame_anywhere(const char *read_error = nullptr);
// The four frames stored, the prompt before the palm, "done".
std::string healthy_output();
// The wire of a healthy run, as ToolTest::trace() shows it.
std::vector<std::string> healthy_chat();

}  // namespace emulated_module
