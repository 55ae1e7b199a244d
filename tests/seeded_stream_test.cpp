// Record, then replay, for random streams: the module streams what the one
// seeded generator (seeded_stream.h) draws for a seed, the tool runs against
// it with the wire recorded, and the tool's own recording of its correct run
// must hold up everywhere it is judged:
//
//   - the recording's verdict on the files the run stored (capture_departures);
//   - replayed to the tool, no departure, and the same output;
//   - the dissector marks the frames the tool stored as grabbed, each whole;
//   - the run player, which predicts with the follower of the grab rule,
//     stores the same frames (unless it refuses the stream as beyond what it
//     can predict).
//
// One test case per seed (SEEDED_STREAMS, from the CMake cache), each a ctest
// case of its own with the label seeded_streams.  A failing seed keeps its
// working directory, with the recording run.pcap, and says where.
#include "capture_run.h"
#include "dissector_checks.h"
#include "replay.h"
#include "scenarios.h"
#include "seeded_stream.h"
#include "tool_harness.h"

#include <sstream>
#include <sys/stat.h>

namespace emulated_module {
namespace {

std::vector<uint32_t> seeds()
{
    std::vector<uint32_t> list;
    std::istringstream text(SEEDED_STREAMS);
    for (std::string seed; std::getline(text, seed, ',');)
        if (!seed.empty())
            list.push_back(static_cast<uint32_t>(std::stoul(seed)));
    return list;
}

class SeededStream : public ToolTest, public ::testing::WithParamInterface<uint32_t> {
protected:
    void TearDown() override
    {
        if (HasFailure())
            std::fprintf(stderr, "--- the recording of seed %u: %s/run.pcap\n", GetParam(),
                         work_dir().c_str());
        ToolTest::TearDown();
    }
};

TEST_P(SeededStream, TheToolsRecordingReplaysAndDissectsAsItsRun)
{
    BusDevice device = healthy_module().devices[0];
    device.behaviour.frame_reads = hostile_pieces(GetParam());
    run_tool(Scenario{"seeded stream " + std::to_string(GetParam()), {device}});
    ASSERT_EQ(run_.exit_status, 0);
    std::string recording = work_dir() + "/run.pcap", error;
    ASSERT_TRUE(write_recording(recording, RecordingFormat::usbmon_mmapped, wire_operations(),
                                error))
        << error;
    std::vector<std::string> names = capture_names();
    std::vector<Bytes> stored(names.size());
    for (size_t i = 0; i < names.size(); ++i)
        if (capture_exists(names[i]))
            stored[i] = read_capture(names[i]);

    expect_own_recording_replays(recording);

    PlayedRun predicted = play_capture_run(device);
    if (predicted.error.empty()) {
        ASSERT_EQ(predicted.grabs.size(), names.size());
        for (size_t i = 0; i < names.size(); ++i)
            EXPECT_TRUE(predicted.grabs[i].stored ? predicted.grabs[i].frame == stored[i]
                                                  : stored[i].empty())
                << names[i] << ": the run player predicts another outcome";
    } else {
        std::printf("[ player   ] refuses seed %u: %s\n", GetParam(), predicted.error.c_str());
    }

    if (std::string missing = missing_dissector_or_tshark(); !missing.empty())
        GTEST_SKIP() << missing;
    std::vector<std::string> stored_hex;
    for (const Bytes &file : stored)
        if (!file.empty())
            stored_hex.push_back(hex(file));
    Marked marked = marked_grabs(recording);
    EXPECT_EQ(marked.lines, frame_lines_of(run_.out));
    EXPECT_TRUE(marked.frames == stored_hex) << "a reassembled frame is not the file stored";
}

INSTANTIATE_TEST_SUITE_P(Seeds, SeededStream, ::testing::ValuesIn(seeds()),
                         [](const auto &info) { return std::to_string(info.param); });

}  // namespace
}  // namespace emulated_module
