// The module's protocol as Wireshark shows it with the project's dissector
// (wireshark/usb_grab4.lua): an emulated run reads as its commands, the
// replies to them and the frames the tool stored; a frame split over reads
// shows its header once and then its continuation; and other devices'
// traffic, even with the module's endpoint numbers and bytes of its command
// words and frame sync in it, is left alone.
#include "scenarios.h"
#include "tool_harness.h"
#include "usb_recording.h"
#include "wireshark.h"

#include <cstdio>
#include <iterator>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace emulated_module {
namespace {

using Rows = std::vector<std::vector<std::string>>;

std::string missing_dissector_or_tshark()
{
    if (std::string missing = tshark_missing(); !missing.empty())
        return missing;
    if (access(GRAB4_DISSECTOR, R_OK) != 0)
        return std::string("the dissector ") + GRAB4_DISSECTOR + " is not there";
    return "";
}

// tshark with the dissector: `file` read, the packets that match `filter`,
// one row per packet with the values of `fields` ("" where one is absent).
Rows dissected(const std::string &file, const std::string &filter,
               const std::vector<std::string> &fields, const std::string &options = "")
{
    std::string arguments = std::string("-X lua_script:") + GRAB4_DISSECTOR + " " + options +
                            " -r " + file + " -Y '" + filter + "' -T fields -E separator=,";
    for (const std::string &field : fields)
        arguments += " -e " + field;
    int status = 0;
    std::string output = run_tshark(arguments, status);
    EXPECT_EQ(status, 0) << "tshark " << arguments;
    Rows rows;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> row;
        std::istringstream values(line);
        for (std::string value; std::getline(values, value, ',');)
            row.push_back(value);
        row.resize(fields.size());
        rows.push_back(row);
    }
    return rows;
}

// A field's value as tshark prints it: decimal, or hex with 0x.
unsigned long number(const std::string &value)
{
    return std::stoul(value, nullptr, value.rfind("0x", 0) == 0 ? 16 : 10);
}

// The "frame:" lines of the tool's output, each with its newline as
// frame_line() gives it.
std::vector<std::string> frame_lines_of(const std::string &output)
{
    std::vector<std::string> lines;
    std::istringstream stream(output);
    for (std::string line; std::getline(stream, line);)
        if (line.rfind("frame: ", 0) == 0)
            lines.push_back(line + "\n");
    return lines;
}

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
            EXPECT_EQ(number(sent[i][0]), commands[i].word & 0xFF);
            EXPECT_EQ(number(sent[i][1]), commands[i].word);
            if (commands[i].length == 8) {
                EXPECT_EQ(number(sent[i][2]), commands[i].second);
            } else {
                EXPECT_EQ(sent[i][2], "");
            }
        }

        // Each reply as the reply to the command before it, with its length.
        Rows answered = dissected(file, "grab4.reply", {"grab4.reply.to", "grab4.reply.length"});
        ASSERT_EQ(answered.size(), commands.size());
        for (size_t i = 0; i < commands.size(); ++i) {
            SCOPED_TRACE("reply " + std::to_string(i));
            EXPECT_EQ(number(answered[i][0]), commands[i].word & 0xFF);
            EXPECT_EQ(number(answered[i][1]), replies[i].actual_length);
        }

        // The four frame headers say what the tool's "frame:" lines say, each
        // frame whole in its transfer.
        std::vector<std::string> headers;
        for (const auto &row : dissected(file, "grab4.frame",
                                         {"grab4.frame.total", "grab4.frame.cnt",
                                          "grab4.frame.type", "grab4.frame.avg_hint",
                                          "grab4.frame.whole"})) {
            headers.push_back(frame_line(static_cast<uint32_t>(number(row[0])),
                                         static_cast<uint32_t>(number(row[1])),
                                         static_cast<unsigned>(number(row[2])),
                                         static_cast<unsigned>(number(row[3]))));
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
                             "usb.data_len"});
    // (healthy_frames() counts the split frame too.)
    ASSERT_EQ(stream.size(), 1 + c.chunks.size() + healthy_frames().size() - 1);
    const auto &header = stream[0];
    EXPECT_EQ(number(header[1]), frame.size());
    EXPECT_EQ(header[2], "0");
    size_t offset = number(header[5]);
    EXPECT_EQ(offset, c.chunks.front());
    for (size_t i = 1; i <= c.chunks.size(); ++i) {
        SCOPED_TRACE("continuation " + std::to_string(i));
        const auto &continuation = stream[i];
        EXPECT_EQ(continuation[1], "");  // no header of its own
        EXPECT_EQ(continuation[3], header[0]);
        EXPECT_EQ(number(continuation[4]), offset);
        offset += number(continuation[5]);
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

// --- other devices' traffic ---

constexpr uint16_t BUS = 2;
constexpr uint16_t MODULE_ADDRESS = 7;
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
