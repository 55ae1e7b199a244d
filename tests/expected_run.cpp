/*
 * Builds the expected console text and wire chat of capture runs from the healthy module's frames,
 * formatting each frame with frame_line and joining the lines with run_output.
 */
#include "expected_run.h"

namespace emulated_module {

std::string stored_line(size_t capture)
{
    // at() throws std::out_of_range for a capture index past the healthy frames.
    return frame_line(healthy_frames().at(capture));
}

std::string no_frame_lines(const std::string &name, const char *read_error)
{
    // A null read_error adds no "read:" line, so only the no-frame line is printed.
    std::string lines = read_error ? std::string("read: ") + read_error + "\n" : "";
    return lines + "no complete frame for captures/" + name + "\n";
}

std::vector<std::string> no_frame_anywhere(const char *read_error)
{
    std::vector<std::string> lines;
    // One entry per capture, in capture_names() order, each with the same read error.
    for (const std::string &name : capture_names())
        lines.push_back(no_frame_lines(name, read_error));
    return lines;
}

std::string healthy_output()
{
    std::vector<std::string> lines;
    for (const Bytes &frame : healthy_frames())
        lines.push_back(frame_line(frame));
    return run_output(lines);
}

std::vector<std::string> healthy_chat()
{
    return healthy_run_chat(healthy_frames());
}

}  // namespace emulated_module
