// Every fault the module can produce: the run goes on to its end ("done",
// exit status 0), nothing crashes, and a capture whose frame did not come
// leaves the earlier file of its name as it was.
//
// A case that holds the tool's timing to 50 ms (a time-out, the captures' 5 s
// bound) says so in its row.  This file is built twice: into the end-to-end
// tests with the other cases, and into the timing tests, which ctest runs
// alone, with those (FAULT_CASES_THAT_HOLD_TIMING is 0 or 1).
#include "capture_run.h"
#include "scenarios.h"
#include "tool_harness.h"

#include <functional>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace emulated_module {
namespace {

const Bytes OLD_CAPTURE = {'o', 'l', 'd', '\r', '\n'};

ModuleBehaviour with_frames(std::vector<FrameRead> reads)
{
    ModuleBehaviour behaviour;
    behaviour.frame_reads = std::move(reads);
    return behaviour;
}

ModuleBehaviour healthy_behaviour()
{
    return healthy_module().devices[0].behaviour;
}

ModuleBehaviour with_command(ModuleBehaviour behaviour, uint32_t word, CommandRule rule)
{
    behaviour.commands.push_back({word, rule});
    return behaviour;
}

class ModuleFault;
using Check = std::function<void(ModuleFault &)>;

enum class Timing { loose, held };

struct FaultCase {
    const char *name;
    Timing timing;
    ModuleBehaviour behaviour;
    std::string output;
    std::vector<size_t> new_captures;  // indexes of the captures that get their frame
    Check check;
};

void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }

class ModuleFault : public ToolTest, public ::testing::WithParamInterface<FaultCase> {
public:
    using ToolTest::trace;
    using ToolTest::transfers_on;
    using ToolTest::wire;
};

TEST_P(ModuleFault, TheRunEndsAndNoCaptureIsLostOrCorrupted)
{
    const FaultCase &c = GetParam();
    std::vector<std::string> names = capture_names();
    for (const std::string &name : names)
        write_capture(name, OLD_CAPTURE);
    run_tool(single_module(c.name, c.behaviour));

    EXPECT_EQ(run_.exit_status, 0);
    EXPECT_EQ(run_.out, c.output);
    std::vector<Bytes> frames = healthy_frames();
    for (size_t i = 0; i < names.size(); ++i) {
        bool renewed = std::find(c.new_captures.begin(), c.new_captures.end(), i) !=
                       c.new_captures.end();
        EXPECT_EQ(read_capture(names[i]), renewed ? frames[i] : OLD_CAPTURE) << names[i];
    }
    EXPECT_EQ(capture_dir_entries().size(), names.size()) << "a temporary file was left behind";
    if (c.check)
        c.check(*this);
}

void replies_wait_their_time_out(ModuleFault &test)
{
    std::vector<Transfer> replies = test.transfers_on(REPLY_ENDPOINT);
    ASSERT_EQ(replies.size(), scripted_commands().size());
    for (const Transfer &reply : replies) {
        EXPECT_EQ(reply.status, UrbStatus::cancelled);
        EXPECT_GE(reply.completed_us - reply.submitted_us,
                  COMMAND_TIMEOUT_MS * 1000 - SUBMIT_LATENCY_US);
        EXPECT_LE(reply.completed_us - reply.submitted_us,
                  COMMAND_TIMEOUT_MS * 1000 + TIMEOUT_LATE_US);
    }
}

// A command's line in the chat with another ending: "OUT 0x03 6c b6 b6 6b: stall".
std::string with_status(const std::string &command_line, const char *status)
{
    return command_line.substr(0, command_line.rfind(": ") + 2) + status;
}

// The healthy chat with the command `first_stalled` stalled: from there on
// each command stalls and gets no reply read, until the halt of the command
// endpoint is cleared; the frames still come.
void stalled_commands_are_not_answered_until_the_halt_is_cleared(ModuleFault &test,
                                                                 uint32_t first_stalled)
{
    std::vector<std::string> healthy = healthy_chat(), expected;
    size_t line = 0;
    // Opening the module: the lines before the first command's.
    std::string first_command = command_chat(capture_script().front())[0];
    while (line < healthy.size() && healthy[line] != first_command)
        expected.push_back(healthy[line++]);
    bool halted = false;
    for (const ScriptStep &step : capture_script()) {
        if (step.kind == ScriptStep::Kind::command) {
            halted = halted || step.word == first_stalled;
            if (halted) {
                expected.push_back(with_status(healthy[line], "stall"));
            } else {
                expected.push_back(healthy[line]);
                expected.push_back(healthy[line + 1]);
            }
            line += 2;
        } else if (step.kind != ScriptStep::Kind::prompt) {
            halted = halted && !(step.kind == ScriptStep::Kind::clear_halt &&
                                 step.endpoint == COMMAND_ENDPOINT);
            expected.push_back(healthy[line++]);
        }
    }
    EXPECT_EQ(test.trace(), expected);
}

void unanswered_command_times_out_without_a_reply_read(ModuleFault &test)
{
    std::vector<std::string> chat = test.trace();
    std::vector<std::string> healthy = healthy_chat();
    const std::vector<ScriptStep> &script = capture_script();
    std::string first = command_chat(script[0])[0], second = command_chat(script[1])[0];
    auto at = std::find(chat.begin(), chat.end(), with_status(first, "cancelled"));
    ASSERT_NE(at, chat.end()) << "the first command was not cancelled";
    ASSERT_NE(at + 1, chat.end());
    EXPECT_EQ(*(at + 1), second) << "the next command follows, no reply read";
    Transfer command = test.transfers_on(COMMAND_ENDPOINT)[0];
    EXPECT_GE(command.completed_us - command.submitted_us,
              COMMAND_TIMEOUT_MS * 1000 - SUBMIT_LATENCY_US);
    EXPECT_LE(command.completed_us - command.submitted_us,
              COMMAND_TIMEOUT_MS * 1000 + TIMEOUT_LATE_US);
}

// A capture fed forever without a frame gives up within its 5 s bound.
void captures_give_up_after_five_seconds(ModuleFault &test)
{
    std::vector<Transfer> reads = test.transfers_on(FRAME_ENDPOINT);
    ASSERT_FALSE(reads.empty());
    // The captures are told apart by the scripted pauses between them.
    std::vector<int64_t> spans;
    int64_t start = reads.front().submitted_us, last = start;
    for (const Transfer &read : reads) {
        if (read.submitted_us - last > shortest_pause_between_grabs_ms() * 1000 * 7 / 8) {
            spans.push_back(last - start);
            start = read.submitted_us;
        }
        last = read.completed_us;
    }
    spans.push_back(last - start);
    ASSERT_EQ(spans.size(), capture_names().size());
    for (int64_t span : spans) {
        EXPECT_LE(span, CAPTURE_GIVE_UP_MS * 1000 + GIVE_UP_LATE_US);
        EXPECT_GE(span, CAPTURE_GIVE_UP_MS * 1000 - 100000);
    }
}

std::string every_capture_gives_up()
{
    return run_output(no_frame_anywhere());
}

// What each capture prints when the module is gone after the first.
std::vector<std::string> first_stored_then_gone()
{
    std::vector<std::string> lines = no_frame_anywhere("LIBUSB_ERROR_NO_DEVICE");
    lines[0] = stored_line(0);
    return lines;
}

std::vector<size_t> every_capture()
{
    std::vector<size_t> all;
    for (size_t i = 0; i < capture_names().size(); ++i)
        all.push_back(i);
    return all;
}

std::vector<FaultCase> fault_cases()
{
    std::vector<Bytes> frames = healthy_frames();
    CommandRule no_reply{CommandOutcome::accepted, false, {}};
    CommandRule stall{CommandOutcome::stall, true, {}};
    CommandRule never{CommandOutcome::never_answered, true, {}};
    ModuleBehaviour silent_replies = healthy_behaviour();
    silent_replies.default_rule = no_reply;
    const std::vector<ScriptStep> &script = capture_script();
    uint32_t second_command = script[1].word;
    return {
        {"unplugged_during_the_second_capture", Timing::loose,
         with_frames({data_read(frames[0]), unplug_read()}),
         run_output(first_stored_then_gone()), {0}, nullptr},
        {"replies_never_come", Timing::held, silent_replies, healthy_output(), every_capture(),
         replies_wait_their_time_out},
        {"command_endpoint_stalls_until_the_halts_are_cleared", Timing::loose,
         with_command(healthy_behaviour(), second_command, stall), healthy_output(),
         every_capture(),
         [=](ModuleFault &test) {
             stalled_commands_are_not_answered_until_the_halt_is_cleared(test, second_command);
         }},
        {"command_never_taken", Timing::held,
         with_command(healthy_behaviour(), script[0].word, never), healthy_output(),
         every_capture(), unanswered_command_times_out_without_a_reply_read},
        {"read_errors", Timing::loose,
         with_frames({error_read(UrbStatus::io_error), error_read(UrbStatus::overflow),
                      error_read(UrbStatus::stall), data_read(frames[3])}),
         run_output({no_frame_lines("bg1.bin", "LIBUSB_ERROR_IO"),
                     no_frame_lines("bg2.bin", "LIBUSB_ERROR_OVERFLOW"),
                     no_frame_lines("bg3.bin", "LIBUSB_ERROR_PIPE"), stored_line(3)}),
         {3}, nullptr},
        // The module answers bg1's read only after the tool gave up on it:
        // that frame is lost, and the next read gets the frame after it.
        {"frame_answered_after_the_read_timed_out", Timing::loose,
         with_frames({answered_after_give_up(frames[0]), data_read(frames[1]),
                      data_read(frames[2]), data_read(frames[3])}),
         run_output({no_frame_lines("bg1.bin", "LIBUSB_ERROR_TIMEOUT"), stored_line(1),
                     stored_line(2), stored_line(3)}),
         {1, 2, 3}, nullptr},
        {"endless_zero_length_reads", Timing::held, with_frames({forever(zero_length_read())}),
         every_capture_gives_up(), {}, captures_give_up_after_five_seconds},
        {"endless_unsynchronised_bytes", Timing::held,
         with_frames({forever(data_read(Bytes(1000, 0x5A)))}), every_capture_gives_up(), {},
         captures_give_up_after_five_seconds},
    };
}

// The cases of this build: those that hold timing, or the others.
std::vector<FaultCase> cases_of_this_build()
{
    Timing wanted = FAULT_CASES_THAT_HOLD_TIMING ? Timing::held : Timing::loose;
    std::vector<FaultCase> chosen;
    for (const FaultCase &c : fault_cases())
        if (c.timing == wanted)
            chosen.push_back(c);
    return chosen;
}

INSTANTIATE_TEST_SUITE_P(Module, ModuleFault, ::testing::ValuesIn(cases_of_this_build()),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace emulated_module
