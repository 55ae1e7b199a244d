// The module's protocol as Wireshark shows it with the project's dissector
// (wireshark/usb_grab4.lua): an emulated run reads as its commands, the
// replies to them and the frames the tool stored; the frames it marks
// grabbed are, recording for recording, the frames the tool grabs when the
// recording is replayed to it, whole; what ends a grab without a frame, and
// what the module or the host does amiss, shows as expert info; and other
// devices' traffic, even with the module's endpoint numbers and bytes of its
// command words and frame sync in it, is left alone.  tshark reads with the
// source file, never an installed copy (wireshark.h).
#include "dissector_checks.h"
#include "recorded_case.h"
#include "replay.h"
#include "scenarios.h"
#include "tool_harness.h"
#include "usb_recording.h"
#include "wireshark.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace emulated_module {
namespace {

class DissectedRun : public ToolTest {
protected:
    void SetUp() override
    {
        ToolTest::SetUp();
        if (std::string missing = missing_dissector_or_tshark(); !IsSkipped() && !missing.empty())
            GTEST_SKIP() << missing;
    }

    std::string write(const std::string &name, RecordingFormat format)
    {
        std::string path = work_dir() + "/" + name, error;
        EXPECT_TRUE(write_recording(path, format, wire_operations(), error)) << error;
        return path;
    }
};

// --- a healthy run ---

TEST_F(DissectedRun, AHealthyRunReadsAsItsCommandsRepliesAndStoredFrames)
{
    run_tool(healthy_module());
    ASSERT_EQ(run_.exit_status, 0);

    std::vector<ScriptStep> commands;
    for (const ScriptStep &step : capture_script())
        if (step.kind == ScriptStep::Kind::command)
            commands.push_back(step);
    std::vector<Transfer> replies = transfers_on(REPLY_ENDPOINT);
    ASSERT_EQ(replies.size(), commands.size());

    for (RecordingFormat format :
         {RecordingFormat::usbmon, RecordingFormat::usbmon_mmapped, RecordingFormat::usbpcap}) {
        SCOPED_TRACE(format_name(format));
        std::string file = write("run.pcap", format);

        // The six commands in order, the second word with the 8-byte one only.
        Rows sent = dissected(file, "grab4.command",
                              {"grab4.command", "grab4.command.word", "grab4.command.second"});
        ASSERT_EQ(sent.size(), commands.size());
        for (size_t i = 0; i < commands.size(); ++i) {
            SCOPED_TRACE("command " + std::to_string(i));
            EXPECT_EQ(field_number(sent[i][0]), commands[i].word & 0xFF);
            EXPECT_EQ(field_number(sent[i][1]), commands[i].word);
            if (commands[i].length == 8) {
                EXPECT_EQ(field_number(sent[i][2]), commands[i].second);
            } else {
                EXPECT_EQ(sent[i][2], "");
            }
        }

        // Each reply as the reply to the command before it, with its length.
        Rows answered = dissected(file, "grab4.reply", {"grab4.reply.to", "grab4.reply.length"});
        ASSERT_EQ(answered.size(), commands.size());
        for (size_t i = 0; i < commands.size(); ++i) {
            SCOPED_TRACE("reply " + std::to_string(i));
            EXPECT_EQ(field_number(answered[i][0]), commands[i].word & 0xFF);
            EXPECT_EQ(field_number(answered[i][1]), replies[i].actual_length);
        }

        // The four frame headers say what the tool's "frame:" lines say, each
        // frame whole in its transfer.
        std::vector<std::string> headers;
        for (const auto &row : dissected(file, "grab4.frame",
                                         {"grab4.frame.total", "grab4.frame.cnt",
                                          "grab4.frame.type", "grab4.frame.avg_hint",
                                          "grab4.frame.whole"})) {
            headers.push_back(frame_line(static_cast<uint32_t>(field_number(row[0])),
                                         static_cast<uint32_t>(field_number(row[1])),
                                         static_cast<unsigned>(field_number(row[2])),
                                         static_cast<unsigned>(field_number(row[3]))));
            EXPECT_EQ(row[4], "1") << headers.back();
        }
        EXPECT_EQ(headers, frame_lines_of(run_.out));

        // Every bulk transfer that carries data is the module's, and none is
        // a continuation or gets a warning.
        EXPECT_EQ(dissected(file, "usb.transfer_type==3 && usb.data_len>0 && !grab4",
                            {"frame.number"}),
                  Rows{});
        EXPECT_EQ(dissected(file, "grab4.continued || _ws.expert.severity >= warning",
                            {"frame.number"}),
                  Rows{});
    }
}

// --- a frame split over reads ---

struct Split {
    const char *name;
    std::vector<size_t> chunks;  // the first capture's frame in reads of these sizes, then the rest
};

void PrintTo(const Split &c, std::ostream *os) { *os << c.name; }

class SplitFrame : public DissectedRun, public ::testing::WithParamInterface<Split> {};

TEST_P(SplitFrame, ShowsItsHeaderOnceThenItsContinuation)
{
    const Split &c = GetParam();
    const Bytes frame = healthy_frames().front();
    run_tool(first_capture_from(c.name, split_reads(frame, c.chunks)));
    ASSERT_EQ(run_.exit_status, 0);
    std::vector<std::string> stored = frame_lines_of(run_.out);
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(stored.front(), frame_line(frame));  // the tool put the pieces together
    std::string file = write("run.pcap", RecordingFormat::usbmon_mmapped);

    // What the frame endpoint carried, in order: the split frame's header,
    // its continuations, then the other three frames whole.
    Rows stream = dissected(file, "grab4.frame || grab4.continued",
                            {"frame.number", "grab4.frame.total", "grab4.frame.whole",
                             "grab4.continued.header_in", "grab4.continued.offset",
                             "usb.data_len", "grab4.frame.grabbed"});
    // (healthy_frames() counts the split frame too.)
    ASSERT_EQ(stream.size(), 1 + c.chunks.size() + healthy_frames().size() - 1);
    const auto &header = stream[0];
    EXPECT_EQ(field_number(header[1]), frame.size());
    EXPECT_EQ(header[2], "0");
    size_t offset = field_number(header[5]);
    EXPECT_EQ(offset, c.chunks.front());
    for (size_t i = 1; i <= c.chunks.size(); ++i) {
        SCOPED_TRACE("continuation " + std::to_string(i));
        const auto &continuation = stream[i];
        // No header of its own; the last one completes the frame and carries
        // it whole, the grabbed frame.
        bool last = i == c.chunks.size();
        EXPECT_EQ(continuation[1], last ? std::to_string(frame.size()) : "");
        EXPECT_EQ(continuation[6], last ? "1" : "");
        EXPECT_EQ(continuation[3], header[0]);
        EXPECT_EQ(field_number(continuation[4]), offset);
        offset += field_number(continuation[5]);
    }
    EXPECT_EQ(offset, frame.size());
    for (size_t i = c.chunks.size() + 1; i < stream.size(); ++i) {
        EXPECT_EQ(stream[i][2], "1") << "frame header in packet " << stream[i][0];
        EXPECT_EQ(stream[i][3], "") << "packet " << stream[i][0];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Reads, SplitFrame,
    ::testing::Values(Split{"after_the_header", {300}},
                      // cnt and data_len in the first read, avg_hint only in the next
                      Split{"inside_the_header_then_twice", {20, 500}}),
    [](const auto &info) { return std::string(info.param.name); });

// --- the frames the tool grabs ---

// A kept recording of tests/recordings/ (a folder with an "expected" file).
struct Kept {
    std::string name;
    std::string folder;
};

void PrintTo(const Kept &c, std::ostream *os) { *os << c.name; }

// The frame streams of unusual shape are the table's (stream_shapes.txt,
// frame_grabber_test.cpp); here the kept recordings, kernel-made ones among
// them.
std::vector<Kept> kept_cases()
{
    std::vector<Kept> cases;
    for (const std::string &folder : entries_of(RECORDINGS_DIR))
        if (access((std::string(RECORDINGS_DIR) + "/" + folder + "/expected").c_str(), R_OK) == 0)
            cases.push_back({"kept_" + folder, folder});
    return cases;
}

class DissectedGrabs : public DissectedRun, public ::testing::WithParamInterface<Kept> {};

TEST_P(DissectedGrabs, AreTheFramesTheToolGrabs)
{
    const Kept &c = GetParam();
    RecordedCase kept;
    std::string error;
    ASSERT_TRUE(read_recorded_case(std::string(RECORDINGS_DIR) + "/" + c.folder, kept, error))
        << error;
    DeviceChoice choice;
    choice.given = kept.module_given;
    choice.bus = static_cast<uint16_t>(kept.bus);
    choice.address = static_cast<uint16_t>(kept.address);
    expect_grabs_agree(kept.recording, choice, work_dir() + "/replay");
}

INSTANTIATE_TEST_SUITE_P(Recordings, DissectedGrabs, ::testing::ValuesIn(kept_cases()),
                         [](const auto &info) { return info.param.name; });

// --- recordings written here, without the tool ---

constexpr uint16_t BUS = 2;
constexpr uint16_t MODULE_ADDRESS = 7;

// Operations of one device, `gap_us` apart, from a fixed time.
std::vector<UsbOperation> timed(std::vector<UsbOperation> operations, int64_t gap_us,
                                uint16_t address = MODULE_ADDRESS)
{
    int64_t at_us = 1700000000000000;
    uint64_t urb = 0x1000;
    for (UsbOperation &operation : operations) {
        operation.id = urb++;
        operation.bus = BUS;
        operation.address = address;
        operation.submitted_us = at_us;
        operation.completed_us = at_us + 100;
        at_us += gap_us;
    }
    return operations;
}

UsbOperation command_operation(const Bytes &bytes)
{
    return bulk_operation(COMMAND_ENDPOINT, static_cast<uint32_t>(bytes.size()), bytes,
                          UrbStatus::ok, {}, static_cast<uint32_t>(bytes.size()));
}

// A frame-endpoint read that asks for what the tool asks with `buffered`
// bytes in its buffer.
UsbOperation frame_read_operation(const Bytes &bytes, size_t buffered = 0)
{
    return bulk_operation(FRAME_ENDPOINT, static_cast<uint32_t>(FRAME_READ_LENGTH - buffered), {},
                          UrbStatus::ok, bytes, static_cast<uint32_t>(bytes.size()));
}

class WrittenRecording : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::string missing = missing_dissector_or_tshark(); !missing.empty())
            GTEST_SKIP() << missing;
        char directory[] = "/tmp/grab4-dissector-XXXXXX";
        ASSERT_NE(mkdtemp(directory), nullptr);
        directory_ = directory;
    }
    void TearDown() override
    {
        if (!directory_.empty())
            std::system(("rm -rf '" + directory_ + "'").c_str());
    }
    std::string write(const std::vector<UsbOperation> &operations,
                      RecordingFormat format = RecordingFormat::usbmon_mmapped)
    {
        std::string file = directory_ + "/run" + std::to_string(++files_) + ".pcap", error;
        EXPECT_TRUE(write_recording(file, format, operations, error)) << error;
        return file;
    }
    std::string directory_;
    int files_ = 0;
};

// Commands the tool never sends, each with its warning and nothing else.
TEST_F(WrittenRecording, CommandsOutsideTheModulesSetAreWarnedOf)
{
    const struct {
        const char *what;
        Bytes bytes;
        const char *expert;
    } cases[] = {
        {"a code outside the six", command_bytes(0x6BB6B670, 0, 4), "grab4.command.unknown"},
        {"0x72 without its second word", command_bytes(CMD_72, 0, 4), "grab4.command.no_second"},
    };
    const char *every[] = {"grab4.command.unknown", "grab4.command.no_second"};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Known as the module by its first, proper command.
        std::string file = write(timed({command_operation(command_bytes(CMD_6B, 0, 4)),
                                        command_operation(c.bytes)},
                                       1000));
        for (const char *expert : every)
            EXPECT_EQ(dissected(file, expert, {"frame.number"}).size(),
                      std::string(expert) == c.expert ? 1u : 0u)
                << expert;
        EXPECT_EQ(dissected(file, "grab4.command", {"frame.number"}).size(), 2u);
    }
}

// A header with data_len 0xFFFFFFFF: its frame size is 56 more, in 64 bits.
TEST_F(WrittenRecording, TheFrameSizeDoesNotWrapAt32Bits)
{
    Bytes header = make_frame({5, 1, 7}, 0, 0xFFFFFFFF);
    std::string file = write(timed({command_operation(command_bytes(CMD_6B, 0, 4)),
                                    frame_read_operation(header)},
                                   1000));
    Rows sizes = dissected(file, "grab4.frame", {"grab4.frame.total", "grab4.frame.data_len"});
    ASSERT_EQ(sizes.size(), 1u);
    EXPECT_EQ(sizes[0][0], std::to_string(uint64_t{0xFFFFFFFF} + FRAME_HEADER_SIZE));
    EXPECT_EQ(field_number(sizes[0][1]), 0xFFFFFFFFul);
    EXPECT_EQ(dissected(file, "grab4.frame.total == 55", {"frame.number"}), Rows{});
    EXPECT_EQ(stream_expert_counts(file), (ExpertCounts{{"grab4.frame.too_long", 1}}));
}

// Reads that bring a frame's start and then data, never the whole frame,
// for more than the tool's 5 s, until the run goes on to its next step: the
// grab ended without a frame where the reads stopped.
TEST_F(WrittenRecording, AGrabWhoseReadsStopShowsWhereItEnded)
{
    Bytes frame = make_frame({1, 1, 1}, 40000);
    std::vector<UsbOperation> operations = {command_operation(command_bytes(CMD_73, 0, 4))};
    const size_t chunk = 64;
    for (size_t at = 0; at + chunk < frame.size() && operations.size() < 60; at += chunk)
        operations.push_back(frame_read_operation(
            Bytes(frame.begin() + static_cast<long>(at),
                  frame.begin() + static_cast<long>(at + chunk)),
            at));
    operations.push_back(command_operation(command_bytes(CMD_74, 0, 4)));
    // 100 ms apart: well within the pause that begins a grab, 6 s in all.
    std::string file = write(timed(operations, 100000));
    EXPECT_EQ(dissected(file, "grab4.frame.grabbed", {"frame.number"}), Rows{});
    Rows stopped = dissected(file, "grab4.grab.stopped", {"grab4.command"});
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(field_number(stopped[0][0]), CMD_74 & 0xFF);  // seen at the next step
    EXPECT_EQ(stream_expert_counts(file), (ExpertCounts{{"grab4.grab.stopped", 1}}));
}

// A read that fails with bytes in it: the tool uses none of them, and the
// grab ends there.  (A read right after it, which the tool would not make
// without its pause, begins a grab of its own.)
TEST_F(WrittenRecording, AFailedReadsBytesAreNotUsed)
{
    const Bytes frame = healthy_frames().front();
    std::string file = write(timed({command_operation(command_bytes(CMD_73, 0, 4)),
                                    bulk_operation(FRAME_ENDPOINT, FRAME_READ_LENGTH, {},
                                                   UrbStatus::overflow, frame,
                                                   static_cast<uint32_t>(frame.size())),
                                    frame_read_operation(frame)},
                                   1000));
    Rows grabbed = dissected(file, "grab4.frame.grabbed", {"frame.number"});
    Rows failed = dissected(file, "grab4.grab.failed", {"frame.number"});
    ASSERT_EQ(grabbed.size(), 1u);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_LT(field_number(failed[0][0]), field_number(grabbed[0][0]));
    EXPECT_EQ(dissected(file, "grab4.dropped", {"frame.number"}), failed);  // its bytes unused
    EXPECT_EQ(stream_expert_counts(file), (ExpertCounts{{"grab4.grab.failed", 1}}));
    expect_no_lua_error(file);
}

// Each read of a grab asks for the buffer's free space: 70000 bytes less
// what it holds.  A read that asks for more is noted, the right one not.
TEST_F(WrittenRecording, AReadAskingForOtherThanTheFreeSpaceIsNoted)
{
    const Bytes frame = healthy_frames().front();
    const size_t first = 64;
    const Bytes head(frame.begin(), frame.begin() + first);
    const Bytes rest(frame.begin() + first, frame.end());
    for (size_t asked_with : {first, size_t{0}}) {
        SCOPED_TRACE("the second read asks as if " + std::to_string(asked_with) + " were buffered");
        std::string file = write(timed({command_operation(command_bytes(CMD_73, 0, 4)),
                                        frame_read_operation(head),
                                        frame_read_operation(rest, asked_with)},
                                       1000));
        EXPECT_EQ(dissected(file, "grab4.frame.grabbed", {"frame.number"}).size(), 1u);
        ExpertCounts expected;
        if (asked_with != first)
            expected["grab4.grab.request"] = 1;
        EXPECT_EQ(stream_expert_counts(file), expected);
    }
}

// A transfer that the capture holds only part of (its snapshot length) is
// said to be cut, and its frame is not taken for grabbed: the dissector
// cannot know its bytes.  Frames that fit are grabbed as before.
TEST_F(WrittenRecording, TransfersCutByTheSnapshotLengthAreMarked)
{
    constexpr size_t SNAPLEN = 600;
    std::vector<UsbOperation> operations = {command_operation(command_bytes(CMD_73, 0, 4))};
    std::vector<std::string> fitting;
    size_t cut = 0;
    for (const Bytes &frame : healthy_frames()) {
        operations.push_back(frame_read_operation(frame));
        if (frame.size() > SNAPLEN)
            ++cut;
        else
            fitting.push_back(std::to_string(read_frame_header(frame).cnt));
    }
    // A second apart: each read is a grab of its own.
    std::string whole = write(timed(operations, 1000000));
    std::string file = directory_ + "/cut.pcap";
    int status = 0;
    command_output("editcap -s " + std::to_string(SNAPLEN) + " " + whole + " " + file, status);
    ASSERT_EQ(status, 0) << "editcap (Debian: wireshark-common)";

    Rows grabbed = dissected(file, "grab4.frame.grabbed", {"grab4.frame.cnt"});
    std::vector<std::string> cnts;
    for (const auto &row : grabbed)
        cnts.push_back(row[0]);
    EXPECT_EQ(cnts, fitting);
    EXPECT_EQ(stream_expert_counts(file), (ExpertCounts{{"grab4.cut.expert", cut}}));
    EXPECT_EQ(dissected(file, "grab4.continued.header_in", {"frame.number"}), Rows{});
    expect_no_lua_error(file);
}

// A capture started after the start-up commands: nothing tells the
// dissector which device is the module until Decode As names it.
TEST_F(DissectedRun, ACaptureStartedMidRunIsDecodedAsTheModuleOnRequest)
{
    run_tool(healthy_module());
    ASSERT_EQ(run_.exit_status, 0);
    std::vector<UsbOperation> operations = wire_operations(), late;
    bool started = false;
    for (const UsbOperation &operation : operations) {
        started = started || (operation.endpoint == FRAME_ENDPOINT &&
                              operation.type == UsbTransferType::bulk);
        if (started && operation.endpoint != COMMAND_ENDPOINT)
            late.push_back(operation);
    }
    ASSERT_FALSE(late.empty());
    std::string file = work_dir() + "/late.pcap", error;
    ASSERT_TRUE(write_recording(file, RecordingFormat::usbmon_mmapped, late, error)) << error;

    EXPECT_EQ(dissected(file, "grab4", {"frame.number"}), Rows{});
    char decode_as[64];
    std::snprintf(decode_as, sizeof decode_as, "-d usb.device==0x%04x%04x,grab4", late[0].bus,
                  late[0].address);
    std::vector<std::string> marked;
    for (const auto &row : dissected(file, "grab4.frame.grabbed",
                                     {"grab4.frame.total", "grab4.frame.cnt", "grab4.frame.type",
                                      "grab4.frame.avg_hint"},
                                     decode_as))
        marked.push_back(frame_line(static_cast<uint32_t>(field_number(row[0])),
                                    static_cast<uint32_t>(field_number(row[1])),
                                    static_cast<unsigned>(field_number(row[2])),
                                    static_cast<unsigned>(field_number(row[3]))));
    EXPECT_EQ(marked, frame_lines_of(run_.out));
    expect_no_lua_error(file, decode_as);
}

// tshark reads with the source file: no installed copy is loaded beside it,
// and loaded twice (as a plugin and through -X) it registers once, quietly.
TEST(Dissector, IsReadFromTheSourceAndLoadsTwiceWithoutError)
{
    if (std::string missing = missing_dissector_or_tshark(); !missing.empty())
        GTEST_SKIP() << missing;
    EXPECT_EQ(tshark_not_private(), "");
    int status = 0;
    std::string twice = std::string("-X lua_script:") + GRAB4_DISSECTOR +
                        " -X lua_script:" + GRAB4_DISSECTOR;
    std::string output = run_tshark_with_errors(
        twice + " -r " + RECORDINGS_DIR + "/healthy_usbmon/run.pcap -Y grab4.frame.grabbed",
        status);
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output.find("Lua"), std::string::npos) << output;
    size_t lines = 0;
    for (size_t at = output.find("GRAB4"); at != std::string::npos;
         at = output.find("GRAB4", at + 1))
        ++lines;
    EXPECT_EQ(lines, healthy_frames().size()) << output;
}

// Found as a plugin and named with -X as well, it loads once and decodes;
// the copy CMake configures for installing says, as a plugin, which version
// of the project it is.  (The source file reads the version from the
// project's CMakeLists.txt beside it, which a link in a plugins folder does
// not lead to.)
TEST(Dissector, AsAPluginLoadsOnceAndCarriesTheProjectsVersion)
{
    if (std::string missing = missing_dissector_or_tshark(); !missing.empty())
        GTEST_SKIP() << missing;
    for (const char *file : {GRAB4_DISSECTOR, GRAB4_CONFIGURED_DISSECTOR}) {
        SCOPED_TRACE(file);
        int status = 0;
        std::string plugins = run_tshark_with_plugin(file, "-G plugins", status);
        EXPECT_EQ(status, 0);
        std::regex listed("usb_grab4\\.lua\\s+([^\\s]+)\\s+lua script");
        std::smatch found;
        ASSERT_TRUE(std::regex_search(plugins, found, listed)) << plugins;
        if (std::string(file) == GRAB4_CONFIGURED_DISSECTOR) {
            EXPECT_EQ(found[1], PROJECT_VERSION);
        }

        std::string output = run_tshark_with_plugin(
            file, std::string("-X lua_script:") + GRAB4_DISSECTOR + " -r " + RECORDINGS_DIR +
                      "/healthy_usbmon/run.pcap -Y grab4.frame.grabbed"
                      " -T fields -e grab4.frame.cnt",
            status);
        EXPECT_EQ(status, 0) << output;
        EXPECT_EQ(output.find("Lua"), std::string::npos) << output;
        EXPECT_NE(output.find("1\n2\n3\n4\n"), std::string::npos) << output;
    }
}

// The pause that begins a grab is the one the replay of a recording uses.
TEST(Dissector, BeginsAGrabAfterThePauseTheReplayUses)
{
    std::ifstream source(GRAB4_DISSECTOR);
    std::string text((std::istreambuf_iterator<char>(source)), std::istreambuf_iterator<char>());
    std::smatch found;
    ASSERT_TRUE(std::regex_search(text, found, std::regex("local GRAB_PAUSE_MS = ([0-9]+)")));
    EXPECT_EQ(std::stoll(found[1]), grab_start_pause_ms());
}

// --- other devices' traffic ---

// A USB serial adapter (a CH340) that no dissector of Wireshark's own
// decodes, so that its bulk traffic is offered to this one.
constexpr uint16_t ADAPTER_VID = 0x1A86, ADAPTER_PID = 0x7523;
constexpr uint64_t ADAPTER_URBS = 0xAD000000;  // the adapter's URB ids start here

// The module's side of a healthy run without the tool: each scripted command
// and its reply, then each healthy frame in one read.
std::vector<UsbOperation> module_traffic()
{
    std::vector<UsbOperation> operations;
    for (const ScriptStep &step : capture_script()) {
        if (step.kind != ScriptStep::Kind::command)
            continue;
        Bytes command = command_bytes(step);
        operations.push_back(bulk_operation(COMMAND_ENDPOINT, step.length, command,
                                            UrbStatus::ok, {}, step.length));
        operations.push_back(bulk_operation(REPLY_ENDPOINT, REPLY_READ_LENGTH, {},
                                            UrbStatus::ok, {0, 0, 0, 0}, 4));
    }
    for (const Bytes &frame : healthy_frames())
        operations.push_back(bulk_operation(FRAME_ENDPOINT, FRAME_READ_LENGTH, {}, UrbStatus::ok,
                                            frame, static_cast<uint32_t>(frame.size())));
    return operations;
}

// A serial adapter whose bulk endpoints have the module's numbers, with the
// bytes of a command word and of the frame sync where the module would never
// put them: B6 B6 6B at other offsets, a code that is not the module's, a
// command word with bytes before or after it, a read that begins with the
// sync.  With `also_module_commands`, it also sends the module's very command
// words.
std::vector<UsbOperation> adapter_traffic(bool also_module_commands)
{
    const std::vector<Bytes> written = {
        {0xB6, 0xB6, 0x6B, 0x0D},
        {0x41, 0x54, 0x6B, 0xB6, 0xB6, 0x6B, 0x0D, 0x0A},
        {0x00, 0x00, 0x00, 0x00, 0x6B, 0xB6, 0xB6, 0x6B},
        {0x6A, 0xB6, 0xB6, 0x6B},
        {0x75, 0xB6, 0xB6, 0x6B},
        {0x6B, 0xB6, 0xB6, 0x6B, 0x0D},
        {0x6B, 0xB6, 0xB6, 0x6B, 0x00, 0x00, 0x00, 0x00, 0x0D, 0x0A, 0x0D, 0x0A},
        {0xB6, 0xB6, 0x6B},
    };
    std::vector<UsbOperation> operations;
    auto send = [&](const Bytes &bytes) {
        operations.push_back(bulk_operation(COMMAND_ENDPOINT, static_cast<uint32_t>(bytes.size()),
                                            bytes, UrbStatus::ok, {},
                                            static_cast<uint32_t>(bytes.size())));
    };
    for (const Bytes &bytes : written)
        send(bytes);
    if (also_module_commands)
        for (const ScriptStep &step : capture_script())
            if (step.kind == ScriptStep::Kind::command)
                send(command_bytes(step));
    Bytes received(std::begin(FRAME_SYNC), std::end(FRAME_SYNC));
    received.resize(64, 0x6B);
    operations.push_back(bulk_operation(FRAME_ENDPOINT, 64, {}, UrbStatus::ok, received, 64));
    operations.push_back(bulk_operation(REPLY_ENDPOINT, 64, {}, UrbStatus::ok,
                                        {0x6B, 0xB6, 0xB6, 0x6B}, 4));
    return operations;
}

struct Bus {
    const char *name;
    bool descriptors;            // the recording holds both devices' descriptors
    bool adapter_sends_commands;  // the adapter also sends the module's command words
    uint16_t adapter_address;     // the module's: the adapter came after it, at its address
};

void PrintTo(const Bus &c, std::ostream *os) { *os << c.name; }

class OtherDevices : public ::testing::TestWithParam<Bus> {
protected:
    void SetUp() override
    {
        if (std::string missing = missing_dissector_or_tshark(); !missing.empty())
            GTEST_SKIP() << missing;
    }
};

TEST_P(OtherDevices, GetNoFieldWhileTheModuleIsDecoded)
{
    const Bus &c = GetParam();
    std::vector<UsbOperation> operations;
    uint64_t module_urb = 0x1000, adapter_urb = ADAPTER_URBS;
    auto on = [&](std::vector<UsbOperation> more, uint16_t address, uint64_t &urb) {
        for (UsbOperation &operation : more) {
            operation.id = urb++;
            operation.bus = BUS;
            operation.address = address;
            operations.push_back(operation);
        }
    };
    if (c.descriptors)
        on({device_descriptor_operation(device_descriptor(MODULE_VID, MODULE_PID))},
           MODULE_ADDRESS, module_urb);
    on(module_traffic(), MODULE_ADDRESS, module_urb);
    if (c.descriptors)
        on({device_descriptor_operation(device_descriptor(ADAPTER_VID, ADAPTER_PID))},
           c.adapter_address, adapter_urb);
    on(adapter_traffic(c.adapter_sends_commands), c.adapter_address, adapter_urb);
    int64_t at_us = 1700000000000000;
    for (UsbOperation &operation : operations) {
        operation.submitted_us = at_us;
        operation.completed_us = at_us + 100;
        at_us += 1000;
    }
    char directory[] = "/tmp/grab4-dissector-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    std::string file = std::string(directory) + "/bus.pcap", error;
    ASSERT_TRUE(write_recording(file, RecordingFormat::usbmon_mmapped, operations, error)) << error;

    // The adapter's transfers are in the recording as plain USB bulk
    // transfers with data: no dissector of Wireshark's own takes them, so
    // they are offered to this one, which must leave them alone (below).
    std::string adapter = "usb.urb_id >= " + std::to_string(ADAPTER_URBS);
    Rows adapter_data = dissected(file, adapter + " && usb.transfer_type==3 && usb.data_len>0",
                                  {"_ws.col.Protocol"});
    EXPECT_EQ(adapter_data, Rows(adapter_traffic(c.adapter_sends_commands).size(), {"USB"}));

    // The module's are decoded, so the dissector was at work.  With its
    // descriptor in the recording the module is known by that alone; without
    // it, by its commands, and not at all when the preference says not to.
    for (const std::string options : {"", "-o grab4.by_commands:FALSE"}) {
        SCOPED_TRACE(options);
        size_t decoded = c.descriptors || options.empty() ? 1 : 0;
        EXPECT_EQ(dissected(file, "grab4.command", {"frame.number"}, options).size(),
                  decoded * scripted_commands().size());
        EXPECT_EQ(dissected(file, "grab4.reply", {"frame.number"}, options).size(),
                  decoded * scripted_commands().size());
        EXPECT_EQ(dissected(file, "grab4.frame", {"frame.number"}, options).size(),
                  decoded * healthy_frames().size());
        EXPECT_EQ(dissected(file, adapter + " && grab4", {"frame.number"}, options), Rows{});
    }
    std::remove(file.c_str());
    rmdir(directory);
}

INSTANTIATE_TEST_SUITE_P(
    Bus, OtherDevices,
    ::testing::Values(Bus{"with_descriptors", true, true, 5},
                      Bus{"without_descriptors", false, false, 5},
                      Bus{"at_the_module_s_address_after_it", true, true, MODULE_ADDRESS}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace emulated_module
