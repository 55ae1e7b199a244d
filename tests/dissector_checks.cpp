/*
 * Checks the grab4 Lua dissector against the capture tool by running tshark over recorded USB
 * traffic. dissected() is the single path to tshark for field queries: each helper builds a
 * display filter and a field list, and gets back one row of strings per matching packet. Expert
 * counts come from one query whose columns follow stream_experts(), counted either over the whole
 * file or per grab. expect_grabs_agree() replays a recording into the real tool and checks that
 * the frames the dissector marks match both the tool's printed lines and the files it stored.
 */
#include "dissector_checks.h"

#include "capture_run.h"
#include "tool_harness.h"

#include <gtest/gtest.h>

#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace emulated_module {

// Returns the reason the dissector checks cannot run, or an empty string when both tshark and the
// dissector file are available; tshark is checked first.
std::string missing_dissector_or_tshark()
{
    if (std::string missing = tshark_missing(); !missing.empty())
        return missing;
    if (access(GRAB4_DISSECTOR, R_OK) != 0)
        return std::string("the dissector ") + GRAB4_DISSECTOR + " is not there";
    return "";
}

Rows dissected(const std::string &file, const std::string &filter,
               const std::vector<std::string> &fields, const std::string &options)
{
    // The filter is wrapped in single quotes, so it must not contain one itself; options go before
    // -r, so they can carry any extra tshark switch.
    std::string arguments = std::string("-X lua_script:") + GRAB4_DISSECTOR + " " + options +
                            " -r " + file + " -Y '" + filter + "'";
    int status = 0;
    Rows rows = tshark_fields(arguments, fields, status);
    // A failing tshark is reported but does not stop the test, and whatever rows were read are
    // still returned.
    EXPECT_EQ(status, 0) << "tshark " << arguments;
    return rows;
}

std::vector<std::string> frame_lines_of(const std::string &output)
{
    std::vector<std::string> lines;
    std::istringstream stream(output);
    // The rfind at position 0 is a prefix test, and getline drops the newline, so it is added back
    // to match the tool's output lines.
    for (std::string line; std::getline(stream, line);)
        if (line.rfind("frame: ", 0) == 0)
            lines.push_back(line + "\n");
    return lines;
}

const std::vector<std::string> &stream_experts()
{
    // The order is part of the contract: expert_rows() puts these in columns 1 to 11 and count()
    // reads them by that same index.
    static const std::vector<std::string> names = {
        "grab4.dropped.before_sync", "grab4.dropped.no_sync", "grab4.frame.after.expert",
        "grab4.frame.short_header",  "grab4.frame.too_long",  "grab4.grab.failed",
        "grab4.grab.bound",          "grab4.grab.stopped",    "grab4.grab.unknown",
        "grab4.grab.request",        "grab4.cut.expert",
    };
    return names;
}

namespace {

// One row per packet with an expert item of the stream: the grab it belongs
// to (its first packet, "" for none), then a mark per expert of
// stream_experts() that it carries.
Rows expert_rows(const std::string &file, const std::string &options)
{
    std::string any;
    // Joins every name with "||" so that any packet carrying at least one of these experts
    // matches.
    for (const std::string &name : stream_experts())
        any += (any.empty() ? "" : " || ") + name;
    std::vector<std::string> fields = {"grab4.grab.first"};
    fields.insert(fields.end(), stream_experts().begin(), stream_experts().end());
    return dissected(file, any, fields, options);
}

void count(ExpertCounts &counts, const std::vector<std::string> &row)
{
    for (size_t i = 0; i < stream_experts().size(); ++i)
        if (!row[i + 1].empty())
            ++counts[stream_experts()[i]];
}

}  // namespace

ExpertCounts stream_expert_counts(const std::string &file, const std::string &options)
{
    ExpertCounts counts;
    for (const auto &row : expert_rows(file, options))
        count(counts, row);
    return counts;
}

std::vector<ExpertCounts> expert_counts_per_grab(const std::string &file)
{
    std::vector<std::string> grabs;
    for (const auto &row : dissected(file, "grab4.grab.first", {"grab4.grab.first"}))
        if (grabs.empty() || grabs.back() != row[0])
            grabs.push_back(row[0]);
    // The extra last slot collects rows whose grab is not in the list, such as "" for a packet
    // outside any grab. With grabs {"5", "40"}, a row for "40" counts at index 1 and a row for ""
    // at index 2.
    std::vector<ExpertCounts> counts(grabs.size() + 1);
    for (const auto &row : expert_rows(file, "")) {
        size_t grab = 0;
        while (grab < grabs.size() && grabs[grab] != row[0])
            ++grab;
        count(counts[grab], row);
    }
    return counts;
}

void expect_no_lua_error(const std::string &file, const std::string &options)
{
    int status = 0;
    std::string output = run_tshark_with_errors(std::string("-X lua_script:") + GRAB4_DISSECTOR +
                                                    " " + options + " -r " + file + " -V",
                                                status);
    EXPECT_EQ(status, 0);
    // Both spellings are searched because tshark reports Lua failures in either form; only the
    // first 2000 characters are printed.
    EXPECT_EQ(output.find("Lua Error"), std::string::npos) << output.substr(0, 2000);
    EXPECT_EQ(output.find("Lua: Error"), std::string::npos) << output.substr(0, 2000);
}

Marked marked_grabs(const std::string &file, const std::string &options)
{
    Marked marked;
    for (const auto &row : dissected(file, "grab4.frame.grabbed",
                                     {"grab4.frame.total", "grab4.frame.cnt", "grab4.frame.type",
                                      "grab4.frame.avg_hint", "grab4.frame.reassembled"},
                                     options)) {
        marked.lines.push_back(frame_line(static_cast<uint32_t>(field_number(row[0])),
                                          static_cast<uint32_t>(field_number(row[1])),
                                          static_cast<unsigned>(field_number(row[2])),
                                          static_cast<unsigned>(field_number(row[3]))));
        marked.frames.push_back(row[4]);
    }
    return marked;
}

void expect_grabs_agree(const std::string &file, const DeviceChoice &choice,
                        const std::string &work_dir)
{
    Recording recording;
    ReplayPlan plan;
    std::string error;
    ASSERT_TRUE(read_recording(file, recording, error)) << error;
    ASSERT_TRUE(plan_replay(recording, file, choice, plan, error)) << error;
    // The directory must not exist yet, so each call needs a fresh work_dir.
    ASSERT_EQ(mkdir(work_dir.c_str(), 0755), 0) << work_dir;
    ReplayResult replayed = replay(plan, TOOL_UNDER_TEST, work_dir, sanitizer_environment());
    std::vector<std::string> tool_frames = frame_lines_of(replayed.run.out);
    std::vector<std::string> stored;
    for (const std::string &name : capture_names())
        if (access((work_dir + "/captures/" + name).c_str(), R_OK) == 0)
            stored.push_back(hex(read_file(work_dir + "/captures/" + name)));
    ASSERT_EQ(stored.size(), tool_frames.size()) << replayed.run.out;

    std::string options;
    if (choice.given) {
        char decode_as[64];
        // Bus and address are packed into one 32-bit value, so bus 1 address 3 gives 0x00010003.
        std::snprintf(decode_as, sizeof decode_as, "-d usb.device==0x%04x%04x,grab4", choice.bus,
                      choice.address);
        options = decode_as;
    }
    Marked marked = marked_grabs(file, options);
    EXPECT_EQ(marked.lines, tool_frames) << "the tool printed:\n" << replayed.run.out;
    EXPECT_TRUE(marked.frames == stored) << "a reassembled frame is not the file the tool stored";
    expect_no_lua_error(file, options);
}

}  // namespace emulated_module
