// How a capture finds, waits for and stores one frame of the stream: every
// run of the stream-shapes table that feeds the tool (stream_shapes.txt) is
// one run of the real tool against the emulated module, its rows as the
// first grabs and the healthy frames for the others.  That one run feeds
// three checks, each a property of the result:
//
//   tool       the files stored and the lines printed are the table's, and
//              each read asks for the buffer's free space as the table says;
//   replay     the run's recording, the tool's own correct run, replays with
//              no departure: the same requests, and files that the recorded
//              reads leave whole in the buffer (replay's verdict); the
//              recording's verdict on the files of the run itself too;
//   dissector  the dissector marks the frames the tool stored as grabbed,
//              each whole, and gives each grab the table's expert items.
//
// A failing run keeps its working directory and its recording (run.pcap).
#include "capture_run.h"
#include "dissector_checks.h"
#include "replay.h"
#include "scenarios.h"
#include "stream_shapes.h"
#include "tool_harness.h"

#include <algorithm>
#include <cstdio>
#include <sys/stat.h>

namespace emulated_module {
namespace {

const std::vector<ShapeRun> &table()
{
    return stream_shape_runs(STREAM_SHAPES);
}

std::vector<std::string> tool_runs()
{
    std::vector<std::string> names;
    for (const ShapeRun &run : table())
        if (run.first().feeds_tool)
            names.push_back(run.name);
    return names;
}

TEST(StreamShapesTable, HasRunsForTheTool)
{
    std::vector<ShapeRun> runs;
    std::string error;
    ASSERT_TRUE(read_stream_shapes(STREAM_SHAPES, runs, error)) << error;
    EXPECT_FALSE(tool_runs().empty());
}

class ShapeRunTest : public ToolTest, public ::testing::WithParamInterface<std::string> {
protected:
    const ShapeRun &run() const
    {
        return *std::find_if(table().begin(), table().end(),
                             [](const ShapeRun &r) { return r.name == GetParam(); });
    }
};

TEST_P(ShapeRunTest, StoresWhatTheTableSaysAndReplaysAndDissectsAsItsRun)
{
    const ShapeRun &shapes = run();
    const std::vector<std::string> names = capture_names();
    ASSERT_LE(shapes.shapes.size(), names.size());

    // The rows' reads, then the healthy frames of the later grabs.
    std::vector<FrameRead> reads = emulated_reads(shapes);
    std::vector<Bytes> frames = healthy_frames();
    for (size_t i = shapes.shapes.size(); i < names.size(); ++i)
        reads.push_back(data_read(frames[i]));
    ModuleBehaviour module = healthy_module().devices[0].behaviour;
    module.frame_reads = reads;
    run_tool(single_module(shapes.name, module));
    std::string recording = work_dir() + "/run.pcap", error;
    ASSERT_TRUE(write_recording(recording, RecordingFormat::usbmon_mmapped, wire_operations(),
                                error))
        << error;

    // --- tool: the files, the lines, what each read asks for ---
    EXPECT_EQ(run_.exit_status, 0);
    std::vector<std::string> lines;
    std::vector<uint32_t> asked;
    for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        if (i < shapes.shapes.size()) {
            const StreamShape &shape = shapes.shapes[i];
            SCOPED_TRACE(shape.name);
            if (shape.stores) {
                EXPECT_TRUE(capture_exists(names[i]) && read_capture(names[i]) == *shape.stores)
                    << "the capture is not the frame the table stores";
                lines.push_back(frame_line(*shape.stores));
            } else {
                EXPECT_FALSE(capture_exists(names[i]));
                lines.push_back(no_frame_lines(
                    names[i], shape.read_error.empty() ? nullptr : shape.read_error.c_str()));
            }
            for (uint32_t held : *shape.held_before_reads)
                asked.push_back(FRAME_READ_LENGTH - held);
        } else {
            EXPECT_TRUE(read_capture(names[i]) == frames[i]) << "the next capture starts afresh";
            lines.push_back(stored_line(i));
            asked.push_back(FRAME_READ_LENGTH);
        }
    }
    EXPECT_EQ(run_.out, run_output(lines));
    std::vector<uint32_t> requested;
    for (const Transfer &read : transfers_on(FRAME_ENDPOINT))
        requested.push_back(read.requested);
    EXPECT_EQ(requested, asked) << "each read asks for the buffer's free space";

    // --- replay: the tool's own recording, with no departure ---
    if (shapes.first().feeds_replay)
        expect_own_recording_replays(recording);

    // --- dissector: the same frames grabbed, the table's expert items ---
    if (shapes.first().feeds_dissector) {
        if (std::string missing = missing_dissector_or_tshark(); !missing.empty())
            GTEST_SKIP() << missing;
        std::vector<std::string> stored;
        for (const std::string &name : names)
            if (capture_exists(name))
                stored.push_back(hex(read_capture(name)));
        Marked marked = marked_grabs(recording);
        EXPECT_EQ(marked.lines, frame_lines_of(run_.out));
        EXPECT_TRUE(marked.frames == stored) << "a reassembled frame is not the file stored";

        std::vector<ExpertCounts> experts = expert_counts_per_grab(recording);
        std::vector<ExpertCounts> expected;
        for (const StreamShape &shape : shapes.shapes)
            expected.push_back(shape.experts);
        expected.resize(names.size() + 1);  // the healthy grabs, and no packet outside a grab
        EXPECT_EQ(experts, expected) << "expert items per grab, then outside any grab";
        expect_no_lua_error(recording);
    }
}

INSTANTIATE_TEST_SUITE_P(StreamShapes, ShapeRunTest, ::testing::ValuesIn(tool_runs()),
                         [](const auto &info) { return info.param; });

}  // namespace
}  // namespace emulated_module
