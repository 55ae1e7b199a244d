// What a capture run shows when it goes as expected: the console output and
// the chat on the wire of a run against the healthy module, and the pieces the
// tests put together for runs in which some captures fail.
#pragma once

#include "tool_harness.h"

#include <string>
#include <vector>

namespace emulated_module {

// The summary line of healthy_frames()[capture] once it is stored.
std::string stored_line(int capture);
// What a capture prints when it gets no frame: the failed read, if any, then
// "no complete frame for captures/<name>".
std::string no_frame_lines(const std::string &name, const char *read_error = nullptr);
// The output of a whole run, given what each capture printed.
std::string run_output(const std::string &bg1, const std::string &bg2, const std::string &bg3,
                       const std::string &hand1);
// The four frames stored, the prompt before the palm, "done".
std::string healthy_output();

// Opening and configuring the module.
std::vector<std::string> opening_chat();
// The start-up commands 6B 6C 6F 72 73, each with its reply.
std::vector<std::string> start_up_chat();
// One read per healthy frame, each asking for the whole empty buffer.
std::vector<std::string> healthy_frame_reads_chat();
// Both command endpoints' halts cleared, then the closing command 74.
std::vector<std::string> closing_chat();
// All of the above, in order: the wire of a healthy run.
std::vector<std::string> healthy_chat();

}  // namespace emulated_module
