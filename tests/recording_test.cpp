// Emulated runs as Wireshark sees them, and recordings replayed against the
// real tool: a run recorded, rewritten by Wireshark's own writer and replayed
// gives the same output and files; a recording the tool departs from is
// reported, not passed.
#include "capture_run.h"
#include "replay.h"
#include "scenarios.h"
#include "tool_harness.h"
#include "usb_recording.h"
#include "wireshark.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace emulated_module {
namespace {

std::string tshark(const std::string &arguments)
{
    int status = 0;
    std::string output = run_tshark(arguments, status);
    EXPECT_EQ(status, 0) << "tshark " << arguments;
    return output;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

class Recordings : public ToolTest {
protected:
    void SetUp() override
    {
        ToolTest::SetUp();
        if (std::string missing = tshark_missing(); !IsSkipped() && !missing.empty())
            GTEST_SKIP() << missing;
    }

    // Writes `operations` in `format` to `name` in the work directory.
    std::string write(const std::string &name, RecordingFormat format,
                      const std::vector<UsbOperation> &operations)
    {
        std::string path = work_dir() + "/" + name, error;
        EXPECT_TRUE(write_recording(path, format, operations, error)) << error;
        return path;
    }

    // The recording at `path` as the replay plans it.
    ReplayPlan plan_of(const std::string &path)
    {
        Recording recording;
        ReplayPlan plan;
        std::string error;
        EXPECT_TRUE(read_recording(path, recording, error)) << error;
        EXPECT_TRUE(plan_replay(recording, path, DeviceChoice{}, plan, error)) << error;
        return plan;
    }

    // Replays `plan` in a directory of its own below the work directory.
    ReplayResult replay_in(const std::string &name, const ReplayPlan &plan)
    {
        std::string dir = work_dir() + "/" + name;
        mkdir(dir.c_str(), 0755);
        return replay(plan, TOOL_UNDER_TEST, dir, sanitizer_environment());
    }

    // Each capture of the replay in `name` equals the original run's, or
    // both are missing.
    void expect_same_captures(const std::string &name)
    {
        for (const std::string &capture : capture_names()) {
            std::string replayed = work_dir() + "/" + name + "/captures/" + capture;
            EXPECT_EQ(access(replayed.c_str(), F_OK) == 0, capture_exists(capture)) << capture;
            if (capture_exists(capture)) {
                EXPECT_EQ(read_file(replayed), read_capture(capture)) << capture;
            }
        }
    }
};

// --- an emulated run in Wireshark ---

TEST_F(Recordings, WiresharkReadsAHealthyRunAsTheRunItWas)
{
    run_tool(healthy_module());
    ASSERT_EQ(run_.exit_status, 0);
    std::string file = write("run.pcap", RecordingFormat::usbmon_mmapped, wire_operations());

    // One line per bulk submission and completion: endpoint, 'S' or 'C',
    // the URB's length and the data that Wireshark shows.
    std::map<std::string, int> submissions;
    std::vector<std::string> commands, frame_lengths;
    for (const std::string &line :
         lines_of(tshark("-r " + file + " -Y usb.transfer_type==3 -T fields -E separator=, "
                         "-e usb.endpoint_address -e usb.urb_type -e usb.urb_len "
                         "-e usb.capdata"))) {
        std::string endpoint, type, length, data;
        std::istringstream fields(line);
        std::getline(fields, endpoint, ',');
        std::getline(fields, type, ',');
        std::getline(fields, length, ',');
        std::getline(fields, data, ',');
        bool submission = type == "'S'";
        if (submission)
            ++submissions[endpoint];
        if (submission && endpoint == "0x03")
            commands.push_back(data);
        if (!submission && endpoint == "0x81")
            frame_lengths.push_back(length);
    }
    std::vector<std::string> expected_commands;
    for (const ScriptStep &step : capture_script())
        if (step.kind == ScriptStep::Kind::command)
            expected_commands.push_back(hex(command_bytes(step)));
    int commands_sent = static_cast<int>(expected_commands.size());
    int grabs = static_cast<int>(capture_names().size());
    EXPECT_EQ(submissions, (std::map<std::string, int>{
                               {"0x03", commands_sent}, {"0x82", commands_sent}, {"0x81", grabs}}));
    EXPECT_EQ(commands, expected_commands);
    std::vector<std::string> expected_lengths;
    for (const Bytes &frame : healthy_frames())
        expected_lengths.push_back(std::to_string(frame.size()));
    EXPECT_EQ(frame_lengths, expected_lengths);

    // The module named by its descriptor, the set-up as control requests,
    // and nothing that Wireshark finds malformed or wrong.
    EXPECT_EQ(tshark("-r " + file + " -Y usb.idVendor -T fields -e usb.idVendor"), "0x833c\n");
    EXPECT_EQ(tshark("-r " + file + " -Y 'usb.setup.bRequest==9' -T fields "
                     "-e usb.bConfigurationValue"),
              "2\n1\n");
    EXPECT_EQ(tshark("-r " + file + " -Y 'usb.setup.bRequest==1' -T fields "
                     "-e usb.setup.wFeatureSelector -e usb.setup.wEndpoint"),
              "0\t3\n0\t130\n");
    EXPECT_EQ(tshark("-r " + file + " -Y '_ws.malformed || _ws.expert.severity >= warning'"), "");
}

// --- a recorded run, rewritten by Wireshark and replayed ---

struct RoundTrip {
    const char *name;
    Scenario scenario;
};

void PrintTo(const RoundTrip &c, std::ostream *os) { *os << c.name; }

class RecordedRun : public Recordings, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(RecordedRun, ReplaysWithTheSameOutputAndFiles)
{
    const RoundTrip &c = GetParam();
    run_tool(c.scenario);
    std::string recorded = write("run.pcap", RecordingFormat::usbmon_mmapped, wire_operations());
    std::string rewritten = work_dir() + "/run.pcapng";
    tshark("-r " + recorded + " -w " + rewritten);

    ReplayResult replayed = replay_in("replay", plan_of(rewritten));
    EXPECT_EQ(replayed.departures, std::vector<std::string>{});
    EXPECT_EQ(replayed.run.out, run_.out);
    EXPECT_EQ(replayed.run.err, run_.err);
    EXPECT_EQ(replayed.run.exit_status, run_.exit_status);
    expect_same_captures("replay");
}

std::vector<RoundTrip> round_trips()
{
    std::vector<Bytes> frames = healthy_frames();
    ModuleBehaviour stalls = healthy_module().devices[0].behaviour;
    stalls.commands.push_back({CMD_6C, {CommandOutcome::stall, true, {}}});
    ModuleBehaviour unplugs = healthy_module().devices[0].behaviour;
    unplugs.frame_reads = {data_read(frames[0]), split_reads(frames[1], {3000})[0], unplug_read()};
    return {
        {"command_endpoint_stalls", single_module("stalls", stalls)},
        {"frame_split_at_1_4_28_and_56_bytes",
         first_capture_from("split", split_reads(frames[0], {1, 4, 28, 56}))},
        {"frame_read_times_out_then_a_read_error",
         first_capture_from("time_out", {timeout_read(), error_read(UrbStatus::io_error)})},
        {"unplugged_during_the_second_capture", single_module("unplugs", unplugs)},
    };
}

INSTANTIATE_TEST_SUITE_P(Wire, RecordedRun, ::testing::ValuesIn(round_trips()),
                         [](const auto &info) { return std::string(info.param.name); });

// --- a recording made on Windows ---

TEST_F(Recordings, AUsbPcapRecordingOfACompleteRunReplays)
{
    run_tool(healthy_module());
    std::string file = write("run-windows.pcap", RecordingFormat::usbpcap, wire_operations());

    // Wireshark dissects it as USBPcap (a pseudo-header of 27 bytes, 28 for
    // control transfers), with the module's endpoints and the frames' lengths.
    EXPECT_EQ(tshark("-r " + file + " -Y 'usb.transfer_type==3 && !(usb.usbpcap_header_len==27)'"),
              "");
    std::map<std::string, int> records;
    for (const std::string &endpoint :
         lines_of(tshark("-r " + file + " -Y usb.transfer_type==3 -T fields "
                         "-e usb.endpoint_address")))
        ++records[endpoint];
    // A submission and a completion per transfer: a command and its reply
    // per command of the script, one read per capture.
    int commands = static_cast<int>(scripted_commands().size());
    int captures = static_cast<int>(capture_names().size());
    EXPECT_EQ(records, (std::map<std::string, int>{
                           {"0x03", 2 * commands}, {"0x82", 2 * commands}, {"0x81", 2 * captures}}));
    std::vector<std::string> frame_lengths = lines_of(
        tshark("-r " + file + " -Y 'usb.endpoint_address==0x81 && usb.data_len > 0' "
               "-T fields -e usb.data_len"));
    std::vector<std::string> expected_lengths;
    for (const Bytes &frame : healthy_frames())
        expected_lengths.push_back(std::to_string(frame.size()));
    EXPECT_EQ(frame_lengths, expected_lengths);
    EXPECT_EQ(tshark("-r " + file + " -Y '_ws.malformed || _ws.expert.severity >= warning'"), "");

    ReplayResult replayed = replay_in("replay", plan_of(file));
    EXPECT_EQ(replayed.departures, std::vector<std::string>{});
    EXPECT_EQ(replayed.run.out, healthy_output());
    EXPECT_EQ(replayed.run.err, "");
    expect_same_captures("replay");
}

// --- recordings the tool departs from ---

struct Departure {
    const char *name;
    // Changes the recording of a healthy run.
    void (*alter)(std::vector<UsbOperation> &operations);
    const char *reported;  // the line the replay prints
    // The healthy run: a kept recording of tests/recordings/ (a kernel's, with
    // the module's plug-in before it), or else one the tool makes now.
    const char *kept_recording = nullptr;
};

void PrintTo(const Departure &c, std::ostream *os) { *os << c.name; }

class DepartingRecording : public Recordings, public ::testing::WithParamInterface<Departure> {};

TEST_P(DepartingRecording, IsReportedAndFailsTheReplay)
{
    const Departure &c = GetParam();
    std::vector<UsbOperation> operations;
    RecordingFormat format = RecordingFormat::usbmon_mmapped;
    if (c.kept_recording) {
        Recording kept;
        std::string error;
        ASSERT_TRUE(read_recording(std::string(RECORDINGS_DIR) + "/" + c.kept_recording +
                                       "/run.pcap",
                                   kept, error))
            << error;
        operations = kept.operations;
        format = kept.format;
    } else {
        run_tool(healthy_module());
        operations = wire_operations();
    }
    c.alter(operations);
    std::string file = write("altered.pcap", format, operations);

    // replay_capture passes its environment on to the tool it runs.
    std::string command;
    for (const std::string &setting : sanitizer_environment())
        command += setting + " ";
    int status = 0;
    std::string output = command_output(command + REPLAY_CAPTURE + " " + file, status);
    EXPECT_EQ(status, 1) << output;
    EXPECT_EQ(output.find("--- usb_grab4 standard error ---"), std::string::npos) << output;
    std::vector<std::string> lines = lines_of(output);
    auto departures = std::find(lines.begin(), lines.end(), "--- departures from the recording ---");
    ASSERT_NE(departures, lines.end()) << output;
    EXPECT_EQ(std::vector<std::string>(departures + 1, lines.end()),
              (std::vector<std::string>{c.reported, "verdict: 1 departure from the recording"}))
        << output;
}

// The n-th bulk transfer on `endpoint`.
UsbOperation &nth_on(std::vector<UsbOperation> &operations, uint8_t endpoint, int n)
{
    for (UsbOperation &operation : operations)
        if (operation.type == UsbTransferType::bulk && operation.endpoint == endpoint && n-- == 0)
            return operation;
    throw std::out_of_range("no such transfer in the recording");
}

INSTANTIATE_TEST_SUITE_P(
    Wire, DepartingRecording,
    ::testing::Values(
        Departure{"a_reply_missing",
                  [](std::vector<UsbOperation> &operations) {
                      UsbOperation &reply = nth_on(operations, REPLY_ENDPOINT, 2);
                      operations.erase(operations.begin() + (&reply - operations.data()));
                  },
                  "before request 8 of the recording: the tool made IN 0x82 4096, which the "
                  "recording does not have"},
        Departure{"a_command_word_changed",
                  [](std::vector<UsbOperation> &operations) {
                      nth_on(operations, COMMAND_ENDPOINT, 1).out[0] = 0x6D;
                  },
                  "request 5 of the recording, OUT 0x03 6d b6 b6 6b: the tool made OUT 0x03 "
                  "6c b6 b6 6b instead"},
        Departure{"a_command_word_changed_in_a_kernel_recording",
                  [](std::vector<UsbOperation> &operations) {
                      nth_on(operations, COMMAND_ENDPOINT, 1).out[0] = 0x6D;
                  },
                  "request 5 of the recording, OUT 0x03 6d b6 b6 6b: the tool made OUT 0x03 "
                  "6c b6 b6 6b instead",
                  "kernel_healthy"}),
    [](const auto &info) { return std::string(info.param.name); });

// --- replay's verdict on the capture files ---

// One frame-endpoint read of a recording: what it asked for (0: not shown,
// as in USBPcap), how it ended and what it brought.
struct JudgedRead {
    uint32_t requested;
    UrbStatus status;
    Bytes in;
};

struct Judged {
    const char *name;
    std::vector<JudgedRead> reads;  // one capture, bg1.bin's
    bool stored;                    // bg1.bin holds `file`
    Bytes file;
    std::vector<uint32_t> replayed;  // what the tool asked in the replay, read for read
    std::vector<std::string> departures;
};

void PrintTo(const Judged &c, std::ostream *os) { *os << c.name; }

class CaptureVerdict : public ::testing::TestWithParam<Judged> {};

// The verdict judges by the buffer that the recorded read lengths give, never
// by searching the capture's whole stream: it blames exactly the files a
// correct tool does not leave.
TEST_P(CaptureVerdict, BlamesExactlyTheFilesTheReadsDoNotLeave)
{
    const Judged &c = GetParam();
    ReplayPlan plan;
    int64_t at_us = 1700000000000000;
    for (const JudgedRead &read : c.reads) {
        UsbOperation operation = bulk_operation(FRAME_ENDPOINT, read.requested, {}, read.status,
                                                read.in, static_cast<uint32_t>(read.in.size()));
        operation.requested_known = read.requested != 0;
        operation.submitted_us = at_us;
        operation.completed_us = at_us + 100;
        at_us += 1000;
        plan.operations.push_back(operation);
    }
    std::vector<UsbOperation> replayed;
    for (uint32_t length : c.replayed)
        replayed.push_back(bulk_operation(FRAME_ENDPOINT, length, {}, UrbStatus::ok, {}, 0));

    char dir[] = "/tmp/grab4-verdict-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string file = std::string(dir) + "/" + capture_names()[0];
    if (c.stored) {
        std::FILE *out = std::fopen(file.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        std::fwrite(c.file.data(), 1, c.file.size(), out);
        std::fclose(out);
    }
    EXPECT_EQ(capture_departures(plan, dir, replayed), c.departures);
    std::remove(file.c_str());
    rmdir(dir);
}

std::vector<Judged> judged_cases()
{
    const Bytes frame = make_frame({1, 1, 1}, 100), other = make_frame({2, 1, 1}, 100);
    auto part = [&](size_t from, size_t to) {
        return Bytes(frame.begin() + static_cast<long>(from), frame.begin() + static_cast<long>(to));
    };
    const uint32_t ALL = FRAME_READ_LENGTH;
    const std::string held = "after the recording's capture 1 the tool holds ";
    return {
        {"the_frame_stored", {{ALL, UrbStatus::ok, frame}}, true, frame, {}, {}},
        {"the_frame_missing", {{ALL, UrbStatus::ok, frame}}, false, {}, {},
         {"bg1.bin is missing: " + held + "a whole frame of 156 bytes at its first sync"}},
        {"another_frame_than_the_buffers", {{ALL, UrbStatus::ok, concat({frame, other})}}, true,
         other, {},
         {"bg1.bin (156 bytes) is not the whole frame of 156 bytes that the tool holds at its "
          "first sync after the recording's capture 1"}},
        // A read that ends inside the sync bytes, the rest of the frame, a
        // read error: the tool drops the 2 bytes, so no file is right.
        {"read_ends_inside_the_sync_nothing_stored",
         {{ALL, UrbStatus::ok, part(0, 2)}, {ALL, UrbStatus::ok, part(2, 156)},
          {ALL, UrbStatus::io_error, {}}},
         false, {}, {}, {}},
        {"read_ends_inside_the_sync_and_a_file",
         {{ALL, UrbStatus::ok, part(0, 2)}, {ALL, UrbStatus::ok, part(2, 156)},
          {ALL, UrbStatus::io_error, {}}},
         true, frame, {}, {"bg1.bin (156 bytes) is stored, but " + held +
                           "no whole frame at its first sync"}},
        // The recording of a tool that kept the 2 bytes after the last
        // 4-byte step.
        {"two_bytes_kept_without_a_sync",
         {{ALL, UrbStatus::ok, part(0, 2)}, {ALL - 2, UrbStatus::ok, part(2, 156)}}, true, frame,
         {},
         {"the recording's capture 1, read 2 asks for 69998 bytes: the 2 bytes the tool would "
          "hold do not begin with the sync bytes"}},
        {"more_held_than_delivered",
         {{ALL, UrbStatus::ok, part(0, 20)}, {ALL - 100, UrbStatus::ok, part(20, 156)}}, true,
         frame, {},
         {"the recording's capture 1, read 2 asks for 69900 bytes: the tool would hold 100, "
          "more than the 20 the capture delivered"}},
        // A time-out's bytes are not used.
        {"a_time_out_adds_nothing",
         {{ALL, UrbStatus::ok, part(0, 100)}, {ALL - 100, UrbStatus::cancelled, part(100, 156)}},
         false, {}, {}, {}},
        // USBPcap shows no IN lengths: the tool's own, in the replay, count.
        {"usbpcap_by_the_replayed_lengths",
         {{0, UrbStatus::ok, part(0, 20)}, {0, UrbStatus::ok, part(20, 156)}}, true, frame,
         {ALL, ALL - 20}, {}},
        {"usbpcap_replayed_without_holding",
         {{0, UrbStatus::ok, part(0, 20)}, {0, UrbStatus::ok, part(20, 156)}}, true, frame,
         {ALL, ALL}, {"bg1.bin (156 bytes) is stored, but " + held +
                      "no whole frame at its first sync"}},
    };
}

INSTANTIATE_TEST_SUITE_P(Reads, CaptureVerdict, ::testing::ValuesIn(judged_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// --- which device of a recording is the module ---

constexpr uint16_t OTHER_VENDOR = 0x1234;

// A bus with another vendor's device at address 5 and the module at address
// 7, both with bulk traffic; with or without their descriptor reads.
Recording two_devices(bool with_descriptors)
{
    Recording recording;
    auto on = [&](UsbOperation operation, uint16_t address) {
        operation.bus = 1;
        operation.address = address;
        recording.operations.push_back(operation);
    };
    if (with_descriptors) {
        on(device_descriptor_operation(device_descriptor(OTHER_VENDOR, 1)), 5);
        on(device_descriptor_operation(device_descriptor(MODULE_VID, MODULE_PID)), 7);
        recording.devices = {{1, 5, OTHER_VENDOR, 1}, {1, 7, MODULE_VID, MODULE_PID}};
    }
    on(bulk_operation(0x02, 64, {1, 2, 3}, UrbStatus::ok, {}, 3), 5);
    on(set_configuration_operation(2), 7);
    on(bulk_operation(COMMAND_ENDPOINT, 4, command_bytes(capture_script().front()), UrbStatus::ok, {}, 4), 7);
    on(bulk_operation(FRAME_ENDPOINT, 512, {}, UrbStatus::ok, Bytes(512, 0x55), 512), 5);
    on(bulk_operation(REPLY_ENDPOINT, 4096, {}, UrbStatus::ok, {0, 0, 0, 0}, 4), 7);
    return recording;
}

struct Choice {
    const char *name;
    bool with_descriptors;
    DeviceChoice choice;
    uint16_t module_address;  // 0: no module to replay
    const char *error;        // what the refusal says after the file's name
};

void PrintTo(const Choice &c, std::ostream *os) { *os << c.name; }

class ModuleInARecording : public ::testing::TestWithParam<Choice> {};

TEST_P(ModuleInARecording, IsFoundByVendorOrByTheAddressGiven)
{
    const Choice &c = GetParam();
    ReplayPlan plan;
    std::string error;
    bool planned = plan_replay(two_devices(c.with_descriptors), "bus.pcapng", c.choice, plan, error);
    if (c.module_address == 0) {
        EXPECT_FALSE(planned);
        EXPECT_EQ(error, std::string("bus.pcapng: no traffic of the module to replay: ") + c.error);
        return;
    }
    ASSERT_TRUE(planned) << error;
    EXPECT_EQ(plan.module.address, c.module_address);
    EXPECT_EQ(plan.identified, c.with_descriptors && !c.choice.given);
    ASSERT_FALSE(plan.operations.empty());
    for (const UsbOperation &operation : plan.operations)
        EXPECT_EQ(operation.address, c.module_address);
}

INSTANTIATE_TEST_SUITE_P(
    Bus, ModuleInARecording,
    ::testing::Values(
        Choice{"by_its_vendor_id", true, {}, 7, nullptr},
        Choice{"at_the_address_given", false, {true, 1, 7}, 7, nullptr},
        Choice{"unknown_without_descriptors", false, {}, 0,
               "no device descriptor of vendor 833c, and 2 devices with bulk traffic: give "
               "--bus and --address of the module"},
        Choice{"given_address_without_bulk_traffic", true, {true, 1, 9}, 0,
               "no bulk transfers of the device at bus 1 address 9"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace emulated_module
