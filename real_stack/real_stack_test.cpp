// The unchanged tool on a real Linux USB stack: one QEMU guest boots Debian's
// kernel and runs every row of guest_rows.h (the module played through Raw
// Gadget on dummy_hcd, recorded by usbmon), then each row is checked here
// against the one description of the run: the tool's output and exit status,
// the capture files byte for byte, replay's verdict on them from the kernel's
// recording, and the wire as the guest's kernel recorded it.
//
// Where the guest cannot run (no QEMU, no kernel in the apt sources) the test
// skips with the reason (exit 77), unless CI=true is set or the build requires
// the emulation, where that is a failure.
#include "capture_run.h"
#include "guest_rows.h"
#include "replay.h"
#include "usb_recording.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

using namespace emulated_module;
using real_stack::CaptureExpectation;
using real_stack::GuestRow;
namespace fs = std::filesystem;

namespace {

constexpr int SKIP_STATUS = 77;
constexpr int NOT_AVAILABLE_STATUS = 2;  // the scripts' "cannot run here"
// TCG stretches a guest's sleeps: a pause or time-out may run late by this much
// and no more.  None may end early.
constexpr int64_t LATE_BOUND_MS = 500;
// libusb starts a transfer's time-out clock before it hands the URB to the
// kernel, and usbmon stamps the URB when the kernel takes it: on the wire a
// time-out can look this much shorter than it is (seen: 0.3 ms under TCG).
constexpr int64_t SUBMIT_LAG_MS = 5;
// Every read error libusb can report for a frame read, for the hostile stream.
const char *const READ_ERRORS[] = {"LIBUSB_ERROR_TIMEOUT", "LIBUSB_ERROR_OVERFLOW",
                                   "LIBUSB_ERROR_IO", "LIBUSB_ERROR_PIPE",
                                   "LIBUSB_ERROR_NO_DEVICE"};

const fs::path RESULTS = GUEST_RESULTS;

Bytes read_bytes(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string read_text(const fs::path &path)
{
    Bytes bytes = read_bytes(path);
    return std::string(bytes.begin(), bytes.end());
}

// What the capture folder holds before each row: an earlier capture of each
// name, which a capture that fails must leave as it is.
Bytes earlier_capture(const std::string &name)
{
    std::string text = "an earlier " + name + "\n";
    return Bytes(text.begin(), text.end());
}

bool contains(const Bytes &stream, const Bytes &piece)
{
    return std::search(stream.begin(), stream.end(), piece.begin(), piece.end()) != stream.end();
}

// The lines a capture may print, given the file it left.
std::vector<std::string> acceptable_lines(const CaptureExpectation &expected,
                                          const std::string &name, const Bytes &file)
{
    using Kind = CaptureExpectation::Kind;
    std::vector<std::string> lines;
    if (expected.kind == Kind::frame || (expected.kind == Kind::any && file != earlier_capture(name)))
        return {frame_line(file)};
    if (expected.kind == Kind::any) {
        lines.push_back(no_frame_lines(name));
        for (const char *error : READ_ERRORS)
            lines.push_back(no_frame_lines(name, error));
    }
    for (const std::string &error : expected.read_errors)
        lines.push_back(no_frame_lines(name, error.c_str()));
    if (expected.read_errors.empty() && expected.kind == Kind::no_frame)
        lines.push_back(no_frame_lines(name));
    return lines;
}

struct ModuleWire {
    std::vector<UsbOperation> operations;  // the module's, in order of submission
    bool found = false;
};

ModuleWire module_wire(const Recording &recording)
{
    ModuleWire wire;
    for (const RecordedDevice &device : recording.devices) {
        if (device.vid != MODULE_VID)
            continue;
        wire.found = true;
        for (const UsbOperation &op : recording.operations)
            if (op.bus == device.bus && op.address == device.address)
                wire.operations.push_back(op);
    }
    return wire;
}

// The tool's part of the wire, from its first SET_CONFIGURATION on (the
// kernel's own, at enumeration, comes before it), as the wire log of an
// emulated run shows it, for scripted_gaps().
std::vector<WireEvent> tool_events(const std::vector<UsbOperation> &operations)
{
    std::vector<WireEvent> events;
    for (const UsbOperation &op : operations) {
        if (op.type == UsbTransferType::bulk) {
            WireEvent submit;
            submit.at_us = op.submitted_us;
            submit.op = WireOp::submit;
            submit.endpoint = op.endpoint;
            events.push_back(submit);
            if (op.completed) {
                WireEvent complete = submit;
                complete.at_us = op.completed_us;
                complete.op = WireOp::complete;
                complete.status = op.status;
                events.push_back(complete);
            }
        } else if (int endpoint = cleared_endpoint(op); endpoint >= 0) {
            WireEvent clear;
            clear.at_us = op.submitted_us;
            clear.op = WireOp::clear_halt;
            clear.endpoint = static_cast<uint8_t>(endpoint);
            clear.status = op.completed ? op.status : UrbStatus::cancelled;
            events.push_back(clear);
        }
    }
    return events;
}

class RealStack : public ::testing::TestWithParam<std::string> {
protected:
    const GuestRow &row() const { return *real_stack::find_guest_row(GetParam()); }
    fs::path dir() const { return RESULTS / GetParam(); }
    // What the guest's side said of a row that failed: the gadget (the
    // module) and the usbmon recorder.
    void TearDown() override
    {
        if (HasFailure())
            std::printf("--- gadget.log of %s:\n%s--- recorder.log:\n%s", GetParam().c_str(),
                        read_text(dir() / "gadget.log").c_str(),
                        read_text(dir() / "recorder.log").c_str());
    }
};

TEST_P(RealStack, ToolOutputStatusAndCaptures)
{
    std::printf("[ row      ] %s: module configured after %d ms, tool ran %d ms\n",
                GetParam().c_str(), std::atoi(read_text(dir() / "enumeration_ms").c_str()),
                std::atoi(read_text(dir() / "tool_ms").c_str()));
    ASSERT_TRUE(fs::exists(dir() / "status")) << "the guest did not run this row";
    EXPECT_EQ(read_text(dir() / "status"), "0\n") << read_text(dir() / "stderr");

    const std::vector<std::string> names = capture_names();
    ASSERT_EQ(row().captures.size(), names.size());
    const std::string output = read_text(dir() / "stdout");
    std::vector<std::string> grab_lines;
    const Bytes stream = row().stream();
    for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        const CaptureExpectation &expected = row().captures[i];
        Bytes file = read_bytes(dir() / "captures" / names[i]);
        switch (expected.kind) {
        case CaptureExpectation::Kind::frame: EXPECT_EQ(file, expected.frame); break;
        case CaptureExpectation::Kind::no_frame: EXPECT_EQ(file, earlier_capture(names[i])); break;
        case CaptureExpectation::Kind::any:
            if (file != earlier_capture(names[i])) {
                // One whole frame, sent as one contiguous piece of the stream.
                std::optional<FrameSpan> frame = first_whole_frame(file);
                EXPECT_TRUE(frame && frame->start == 0 && frame->end == file.size());
                EXPECT_TRUE(contains(stream, file)) << "a stored frame the module never sent";
            }
            break;
        }
        // The longest of the lines this capture may print that the output holds.
        std::string chosen;
        for (const std::string &lines : acceptable_lines(expected, names[i], file))
            if (output.find(lines) != std::string::npos && lines.size() > chosen.size())
                chosen = lines;
        grab_lines.push_back(chosen);
    }
    EXPECT_EQ(output, run_output(grab_lines));
    bool any_row = std::any_of(row().captures.begin(), row().captures.end(),
                               [](const CaptureExpectation &capture) {
                                   return capture.kind == CaptureExpectation::Kind::any;
                               });
    if (any_row) {
        // A stream from which nothing at all is stored would prove nothing.
        EXPECT_NE(output.find("frame: "), std::string::npos) << "no frame came through";
    }

    std::set<std::string> left;
    for (const fs::directory_entry &entry : fs::directory_iterator(dir() / "captures"))
        left.insert(entry.path().filename().string());
    EXPECT_EQ(left, std::set<std::string>(names.begin(), names.end()))
        << "only the captures themselves, no temporary file";
}

// Replay's verdict on the kernel's recording of the row: each capture file the
// tool stored, and each capture it stored none for, is what the recorded reads
// leave in the tool's buffer.  (A capture without a frame leaves the earlier
// file, which is not the tool's.)
TEST_P(RealStack, CapturesAreWhatTheRecordedReadsLeave)
{
    Recording recording;
    ReplayPlan plan;
    std::string error;
    ASSERT_TRUE(read_recording((dir() / "run.pcap").string(), recording, error)) << error;
    ASSERT_TRUE(plan_replay(recording, (dir() / "run.pcap").string(), DeviceChoice{}, plan, error))
        << error;
    const fs::path stored = dir() / "stored_by_the_tool";
    fs::remove_all(stored);
    fs::create_directories(stored);
    for (const std::string &name : capture_names())
        if (read_bytes(dir() / "captures" / name) != earlier_capture(name))
            fs::copy_file(dir() / "captures" / name, stored / name);
    EXPECT_EQ(capture_departures(plan, stored.string()), std::vector<std::string>{});
}

TEST_P(RealStack, WireAsTheKernelRecordedIt)
{
    Recording recording;
    std::string error;
    ASSERT_TRUE(read_recording((dir() / "run.pcap").string(), recording, error)) << error;
    EXPECT_EQ(read_text(dir() / "recorder_status"), "0\n") << read_text(dir() / "recorder.log");
    ModuleWire wire = module_wire(recording);
    ASSERT_TRUE(wire.found) << "the recording holds no device descriptor of the module";
    const std::vector<UsbOperation> &ops = wire.operations;

    // The tool selects configuration 2 and then 1 (the kernel selected 1 at
    // plug-in), each on the wire, before any bulk transfer.
    std::vector<int> configurations;
    size_t first_bulk = ops.size();
    for (size_t i = 0; i < ops.size(); ++i) {
        if (selected_configuration(ops[i]) >= 0 && i < first_bulk)
            configurations.push_back(selected_configuration(ops[i]));
        if (ops[i].type == UsbTransferType::bulk && first_bulk == ops.size())
            first_bulk = i;
    }
    ASSERT_GE(configurations.size(), 2u);
    EXPECT_EQ(std::vector<int>(configurations.end() - 2, configurations.end()),
              (std::vector<int>{FIRST_CONFIGURATION, WORKING_CONFIGURATION}));

    // The commands go out in the script's order; a stalled endpoint refuses
    // every OUT until the tool's clear-halt, and then takes the closing one.
    std::vector<Bytes> commands_sent;
    std::vector<UrbStatus> command_statuses;
    std::vector<int> cleared;
    // A module pulled out takes the rest of the run off the wire.
    const bool unplugged = std::any_of(
        row().module.frame_reads.begin(), row().module.frame_reads.end(),
        [](const FrameRead &read) { return read.kind == FrameRead::Kind::unplug; });
    for (const UsbOperation &op : ops) {
        if (op.type == UsbTransferType::bulk && op.endpoint == COMMAND_ENDPOINT) {
            commands_sent.push_back(op.out);
            command_statuses.push_back(op.status);
        }
        if (int endpoint = cleared_endpoint(op); endpoint >= 0 && op.status == UrbStatus::ok)
            cleared.push_back(endpoint);
    }
    std::vector<Bytes> script_commands;
    std::vector<int> script_clears;
    for (const ScriptStep &step : capture_script()) {
        if (step.kind == ScriptStep::Kind::command)
            script_commands.push_back(command_bytes(step));
        if (step.kind == ScriptStep::Kind::clear_halt)
            script_clears.push_back(step.endpoint);
    }
    if (unplugged) {
        EXPECT_LT(commands_sent.size(), script_commands.size());
        EXPECT_TRUE(std::equal(commands_sent.begin(), commands_sent.end(), script_commands.begin()));
        EXPECT_TRUE(cleared.empty());
    } else {
        EXPECT_EQ(commands_sent, script_commands);
        EXPECT_EQ(cleared, script_clears);
        bool halted = false;
        for (size_t i = 0; i < command_statuses.size(); ++i) {
            SCOPED_TRACE("command " + hex(commands_sent[i]));
            bool last = i + 1 == command_statuses.size();
            halted = halted || command_statuses[i] == UrbStatus::stall;
            EXPECT_EQ(command_statuses[i], halted && !last ? UrbStatus::stall : UrbStatus::ok);
        }
        EXPECT_EQ(halted, row().stalled_endpoint == COMMAND_ENDPOINT);
    }

    // Each frame read is one URB of at most the tool's buffer.  Where every
    // capture takes one frame in one read, there is one URB per capture, of
    // the whole buffer, completing with exactly that frame.
    std::vector<const UsbOperation *> reads;
    for (const UsbOperation &op : ops)
        if (op.type == UsbTransferType::bulk && op.endpoint == FRAME_ENDPOINT)
            reads.push_back(&op);
    for (const UsbOperation *read : reads) {
        EXPECT_GT(read->requested, 0u);
        EXPECT_LE(read->requested, FRAME_READ_LENGTH);
    }
    bool one_read_each = std::all_of(row().captures.begin(), row().captures.end(),
                                     [](const CaptureExpectation &capture) {
                                         return capture.kind == CaptureExpectation::Kind::frame;
                                     });
    if (one_read_each) {
        ASSERT_EQ(reads.size(), row().captures.size());
        for (size_t i = 0; i < reads.size(); ++i) {
            EXPECT_EQ(reads[i]->requested, FRAME_READ_LENGTH);
            EXPECT_EQ(reads[i]->status, UrbStatus::ok);
            EXPECT_EQ(reads[i]->in, row().captures[i].frame) << "capture " << i;
        }
    }

    // A read the module leaves unanswered is cut by the tool's time-out, late
    // by TCG's jitter at most, early on the wire by no more than the lag
    // between libusb's clock and usbmon's stamp.
    for (const UsbOperation *read : reads) {
        if (read->status != UrbStatus::cancelled)
            continue;
        int64_t took_us = read->completed_us - read->submitted_us;
        std::printf("[ time-out ] %s: a frame read cancelled after %.1f ms\n", GetParam().c_str(),
                    took_us / 1000.0);
        EXPECT_GE(took_us, (FRAME_READ_TIMEOUT_MS - SUBMIT_LAG_MS) * 1000);
        EXPECT_LE(took_us, (FRAME_READ_TIMEOUT_MS + LATE_BOUND_MS) * 1000);
    }

    // The scripted pauses, from the kernel's timestamps, where every transfer
    // went through at its first try.
    std::vector<ScriptGap> gaps = scripted_gaps(tool_events(ops));
    if (one_read_each && row().stalled_endpoint == 0) {
        EXPECT_FALSE(gaps.empty()) << "the wire does not have the shape of a whole run";
    }
    for (const ScriptGap &gap : gaps) {
        std::printf("[ pause    ] %s: %-16s scripted %5lld ms, on the wire %9.1f ms\n",
                    GetParam().c_str(), gap.what.c_str(), static_cast<long long>(gap.scripted_ms),
                    gap.measured_us / 1000.0);
        EXPECT_GE(gap.late_us(), 0) << gap.what << " is early";
        EXPECT_LE(gap.late_us(), LATE_BOUND_MS * 1000) << gap.what << " is late";
    }
}

std::vector<std::string> row_names()
{
    std::vector<std::string> names;
    for (const GuestRow &row : real_stack::guest_rows())
        names.push_back(row.name);
    return names;
}

INSTANTIATE_TEST_SUITE_P(Guest, RealStack, ::testing::ValuesIn(row_names()),
                         [](const ::testing::TestParamInfo<std::string> &info) {
                             return info.param;
                         });

// Runs `command`, its standard error passing through; its exit status and
// standard output.
int run(const std::string &command, std::string &out)
{
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        return -1;
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, got);
    int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Boots the guest once for every row.  Returns 0 when it ran, SKIP_STATUS
// when it cannot run here, 1 when it failed.
int run_guest()
{
    const char *ci = std::getenv("CI");
    bool must_run = REQUIRE_GUEST || (ci && std::string(ci) == "true");
    auto unavailable = [&](const char *what) {
        std::printf("%s: the real-stack guest cannot run here (see above)%s\n", what,
                    must_run ? "; under CI or REQUIRE_EMULATION that is a failure" : "");
        return must_run ? 1 : SKIP_STATUS;
    };

    auto start = std::chrono::steady_clock::now();
    std::string kernel_dir;
    int status = run("'" PREPARE_KERNEL "'", kernel_dir);
    if (status == NOT_AVAILABLE_STATUS)
        return unavailable("kernel");
    if (status != 0)
        return 1;
    kernel_dir.erase(kernel_dir.find_last_not_of('\n') + 1);
    std::printf("[ rig      ] kernel packages and raw_gadget.ko ready in %.1f s (%s)\n",
                seconds_since(start), kernel_dir.c_str());

    fs::path seed = RESULTS.string() + ".seed";
    fs::remove_all(seed);
    fs::create_directories(seed);
    for (const std::string &name : capture_names()) {
        Bytes earlier = earlier_capture(name);
        std::ofstream(seed / name, std::ios::binary)
            .write(reinterpret_cast<const char *>(earlier.data()),
                   static_cast<std::streamsize>(earlier.size()));
    }
    std::string command = "'" RUN_GUEST "' '" + kernel_dir + "' '" + RESULTS.string() +
                          "' '" TOOL_UNDER_TEST "' '" GADGET "' '" USBMON_RECORDER "' '" +
                          seed.string() + "'";
    for (const std::string &name : row_names())
        command += " " + name;
    start = std::chrono::steady_clock::now();
    std::string ignored;
    status = run(command, ignored);
    if (status == NOT_AVAILABLE_STATUS)
        return unavailable("guest");
    std::printf("[ rig      ] guest booted and ran %zu rows in %.1f s\n", row_names().size(),
                seconds_since(start));
    if (status != 0) {
        std::printf("%s\n", read_text(RESULTS / "console.log").c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (int status = run_guest(); status != 0)
        return status;
    return RUN_ALL_TESTS();
}
