// The tests that hold the tool's timing to 50 ms: the scripted pauses, the
// prompt before the operator's wait, the frame reads' time-out.  They are a
// test binary of their own, which ctest runs alone (tests/CMakeLists.txt):
// beside a dozen other runs starting up and syncing their captures on two
// cores, a sleeping process can wake later than that.
#include "capture_run.h"
#include "scenarios.h"
#include "tool_harness.h"

namespace emulated_module {
namespace {

class CaptureRunTiming : public ToolTest {};

TEST_F(CaptureRunTiming, ScriptedDelaysAreKeptAndThePromptComesBeforeTheWait)
{
    run_tool(healthy_module());
    std::vector<ScriptGap> gaps = scripted_gaps(wire().events());
    ASSERT_FALSE(gaps.empty()) << "not the wire of a healthy run";
    for (const ScriptGap &gap : gaps) {
        EXPECT_GE(gap.late_us(), 0) << gap.what << " came early";
        EXPECT_LE(gap.late_us(), SCRIPT_GAP_LATE_US) << gap.what << " came late";
    }

    std::vector<Transfer> reads = transfers_on(FRAME_ENDPOINT);
    ASSERT_EQ(reads.size(), capture_names().size());
    const Transfer &before_prompt = reads.at(grabs_before_prompt() - 1);
    const Transfer &after_prompt = reads.at(grabs_before_prompt());
    std::string prompt_line = OPERATOR_PROMPT;
    prompt_line.pop_back();  // lines are stamped without their "\n"
    int64_t prompt_us = line_time(prompt_line);
    EXPECT_GT(prompt_us, before_prompt.completed_us) << "the prompt follows the capture before it";
    EXPECT_LT(prompt_us, before_prompt.completed_us + OUTPUT_LATE_US);
    // The prompt is stamped when it reaches the test, a little after the tool
    // printed it, so the wait seen from here may look a few ms short.
    constexpr int64_t PROMPT_STAMPED_LATE_US = 10000;
    int64_t wait_us = prompt_step().pause_after_ms * 1000;
    int64_t palm_wait_us = after_prompt.submitted_us - prompt_us;
    EXPECT_GE(palm_wait_us, wait_us - PROMPT_STAMPED_LATE_US)
        << "the palm waits its time after the prompt";
    EXPECT_LE(palm_wait_us, wait_us + SCRIPT_GAP_LATE_US) << "the palm waits its time after the prompt";
}

TEST_F(CaptureRunTiming, NothingIsCapturedWhenNoFrameComesButTheRunEnds)
{
    run_tool(silent_module());
    EXPECT_EQ(run_.exit_status, 0);
    EXPECT_EQ(run_.out, run_output(no_frame_anywhere("LIBUSB_ERROR_TIMEOUT")));
    EXPECT_TRUE(capture_dir_entries().empty()) << "no frame, no file and no folder";
    std::vector<Transfer> reads = transfers_on(FRAME_ENDPOINT);
    ASSERT_EQ(reads.size(), capture_names().size());
    for (const Transfer &read : reads) {
        EXPECT_EQ(read.status, UrbStatus::cancelled);
        EXPECT_GE(read.completed_us - read.submitted_us,
                  FRAME_READ_TIMEOUT_MS * 1000 - SUBMIT_LATENCY_US)
            << "each read waits its time-out";
        EXPECT_LE(read.completed_us - read.submitted_us,
                  FRAME_READ_TIMEOUT_MS * 1000 + TIMEOUT_LATE_US);
    }
}

}  // namespace
}  // namespace emulated_module
