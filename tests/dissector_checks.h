// What the project's dissector (wireshark/usb_grab4.lua, read by tshark from
// the source tree) makes of a recording, for the tests that hold it against
// the tool: the frames it marks grabbed, the expert items it gives, and the
// check that those are the frames the tool grabs.
#pragma once

#include "replay.h"
#include "wireshark.h"

#include <map>
#include <string>
#include <vector>

namespace emulated_module {

// Empty when tshark and the dissector are there; otherwise why a test skips.
std::string missing_dissector_or_tshark();

// tshark with the dissector: `file` read, the packets that match `filter`,
// one row per packet with the values of `fields` ("" where one is absent).
Rows dissected(const std::string &file, const std::string &filter,
               const std::vector<std::string> &fields, const std::string &options = "");

// The "frame:" lines of the tool's output, each with its newline as
// frame_line() gives it.
std::vector<std::string> frame_lines_of(const std::string &output);

// Every expert item the dissector gives a grab or the frame stream.  A case
// names the ones it expects; the others must not show.
const std::vector<std::string> &stream_experts();
using ExpertCounts = std::map<std::string, size_t>;  // expert -> packets that carry it
ExpertCounts stream_expert_counts(const std::string &file, const std::string &options = "");
// The same for each grab of the frame stream, in order (a grab by the packet
// it began in); the packets that no grab claims come last.
std::vector<ExpertCounts> expert_counts_per_grab(const std::string &file);

// No Lua error anywhere in the whole dissection.
void expect_no_lua_error(const std::string &file, const std::string &options = "");

// The frames the dissector marks grabbed in `file`, in order, as the tool's
// "frame:" lines say them, and each grabbed frame's bytes in hex.
struct Marked {
    std::vector<std::string> lines;
    std::vector<std::string> frames;
};
Marked marked_grabs(const std::string &file, const std::string &options = "");

// The frames the dissector marks grabbed in `file`, against the frames the
// tool grabs when `file` is replayed to it (in `work_dir`): the same frames
// in the same order, and each reassembled frame byte for byte the file the
// tool stored.
void expect_grabs_agree(const std::string &file, const DeviceChoice &choice,
                        const std::string &work_dir);

}  // namespace emulated_module
