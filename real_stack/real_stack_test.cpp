// The unchanged tool on a real Linux USB stack: one QEMU guest boots Debian's
// kernel behind one host controller and runs every row of guest_rows.h that
// runs there (the module played through Raw Gadget on dummy_hcd, or through
// QEMU's usb-redir on xhci, ehci or uhci; recorded by usbmon), then each row
// is checked here against the one description of the run: the tool's output
// and exit status, the capture files byte for byte, replay's verdict on them
// from the kernel's recording, and the wire as the guest's kernel recorded it.
//
// Usage: real_stack_test CONTROLLER            the rows of dummy_hcd, xhci, ehci or uhci
//        real_stack_test campaign FIRST LAST [GUESTS]
//                                              the hostile streams of seeds FIRST..LAST
//                                              on xhci, GUESTS guests side by side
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
#include <map>
#include <sstream>
#include <thread>

using namespace emulated_module;
using real_stack::CaptureExpectation;
using real_stack::Controller;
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
// time-out can look this much shorter than it is (seen: 0.3 ms under TCG, and
// 6.5 ms in one of ten guests side by side, whose vCPUs wait their turn).
constexpr int64_t SUBMIT_LAG_MS = 5;
constexpr int64_t SIDE_BY_SIDE_SUBMIT_LAG_MS = 50;
// Every read error libusb can report for a frame read, for the hostile stream.
const char *const READ_ERRORS[] = {"LIBUSB_ERROR_TIMEOUT", "LIBUSB_ERROR_OVERFLOW",
                                   "LIBUSB_ERROR_IO", "LIBUSB_ERROR_PIPE",
                                   "LIBUSB_ERROR_NO_DEVICE"};

const fs::path RESULTS = GUEST_RESULTS;
constexpr unsigned BOOT_TIME_LIMIT_S = 180, ROW_TIME_LIMIT_S = 90;

// What this run boots: one controller's rows, or the campaign's seeds.
struct Plan {
    Controller controller = Controller::dummy_hcd;
    bool campaign = false;
    uint32_t first_seed = 0, last_seed = 0;
    unsigned guests = 1;
    std::vector<std::string> rows;
    std::map<std::string, fs::path> row_dirs;  // where each row's results are
};
Plan plan;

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
    if (expected.kind == Kind::any && expected.read_errors.empty()) {
        lines.push_back(no_frame_lines(name));
        for (const char *error : READ_ERRORS)
            lines.push_back(no_frame_lines(name, error));
    }
    for (const std::string &error : expected.read_errors)  // "": no read error line
        lines.push_back(error.empty() ? no_frame_lines(name) : no_frame_lines(name, error.c_str()));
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
    fs::path dir() const { return plan.row_dirs.at(GetParam()); }
    const char *where() const { return real_stack::controller_name(plan.controller); }
    // What the guest's side said of a row that failed: the module's program
    // (the gadget or the usbredir device) and the usbmon recorder.
    void TearDown() override
    {
        if (HasFailure())
            std::printf("--- device.log of %s:\n%s--- recorder.log:\n%s", GetParam().c_str(),
                        read_text(dir() / "device.log").c_str(),
                        read_text(dir() / "recorder.log").c_str());
    }
};

TEST_P(RealStack, ToolOutputStatusAndCaptures)
{
    const int tool_ms = std::atoi(read_text(dir() / "tool_ms").c_str());
    std::printf("[ row      ] %s on %s: module configured after %d ms, tool ran %d ms\n",
                GetParam().c_str(), where(), std::atoi(read_text(dir() / "enumeration_ms").c_str()),
                tool_ms);
    ASSERT_TRUE(fs::exists(dir() / "status")) << "the guest did not run this row";
    EXPECT_EQ(read_text(dir() / "status"), "0\n") << read_text(dir() / "stderr");
    // Whatever the module does, the run ends within the script's pauses and
    // four captures' give-ups, late by the loose bound at most.
    EXPECT_LE(tool_ms, scripted_pauses_ms() +
                           static_cast<int64_t>(capture_names().size()) * CAPTURE_GIVE_UP_MS +
                           LATE_BOUND_MS);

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
    size_t failed = 0;
    for (size_t i = 0; i < names.size(); ++i)
        failed += grab_lines[i].find("no complete frame") != std::string::npos;
    std::printf("[ grabs    ] %s on %s: %zu of %zu grabs stored no frame\n", GetParam().c_str(),
                where(), failed, names.size());
    if (GetParam() == "hostile_stream") {
        // The fixed stream is chosen to let frames through: one from which
        // nothing at all is stored would prove nothing.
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
    ReplayPlan replay_plan;
    std::string error;
    ASSERT_TRUE(read_recording((dir() / "run.pcap").string(), recording, error)) << error;
    ASSERT_TRUE(plan_replay(recording, (dir() / "run.pcap").string(), DeviceChoice{},
                            replay_plan, error))
        << error;
    const fs::path stored = dir() / "stored_by_the_tool";
    fs::remove_all(stored);
    fs::create_directories(stored);
    for (const std::string &name : capture_names())
        if (read_bytes(dir() / "captures" / name) != earlier_capture(name))
            fs::copy_file(dir() / "captures" / name, stored / name);
    EXPECT_EQ(capture_departures(replay_plan, stored.string()), std::vector<std::string>{});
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
            // A command the module never takes is cut by the tool's time-out.
            bool never_taken = std::any_of(
                row().module.commands.begin(), row().module.commands.end(),
                [&](const CommandBehaviour &command) {
                    return command_bytes(command.word, 0, 4) == commands_sent[i] &&
                           command.rule.outcome == CommandOutcome::never_answered;
                });
            EXPECT_EQ(command_statuses[i], halted && !last ? UrbStatus::stall
                                           : never_taken   ? UrbStatus::cancelled
                                                           : UrbStatus::ok);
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
    // between libusb's clock and usbmon's stamp.  The time-out is the read's
    // own, or what is left of its capture's 5 s when that is less; a capture
    // starts with the first read after a pause between captures.
    int64_t capture_start_us = 0, last_end_us = 0;
    for (const UsbOperation *read : reads) {
        if (capture_start_us == 0 ||
            read->submitted_us - last_end_us > grab_start_pause_ms() * 1000)
            capture_start_us = read->submitted_us;
        last_end_us = read->completed ? read->completed_us : read->submitted_us;
        if (read->status != UrbStatus::cancelled)
            continue;
        int64_t took_us = read->completed_us - read->submitted_us;
        int64_t left_us = CAPTURE_GIVE_UP_MS * 1000 - (read->submitted_us - capture_start_us);
        int64_t timeout_us = std::min(FRAME_READ_TIMEOUT_MS * 1000, left_us);
        std::printf("[ time-out ] %s on %s: a frame read cancelled after %.1f ms (its time-out "
                    "%.1f ms)\n",
                    GetParam().c_str(), where(), took_us / 1000.0, timeout_us / 1000.0);
        const int64_t lag_ms = plan.guests > 1 ? SIDE_BY_SIDE_SUBMIT_LAG_MS : SUBMIT_LAG_MS;
        EXPECT_GE(took_us, timeout_us - lag_ms * 1000);
        EXPECT_LE(took_us, timeout_us + LATE_BOUND_MS * 1000);
    }

    // The scripted pauses, from the kernel's timestamps, where every transfer
    // went through at its first try.
    std::vector<ScriptGap> gaps = scripted_gaps(tool_events(ops));
    const bool commands_answered =
        row().module.commands.empty() && row().module.default_rule.replies;
    if (one_read_each && row().stalled_endpoint == 0 && commands_answered) {
        EXPECT_FALSE(gaps.empty()) << "the wire does not have the shape of a whole run";
    }
    for (const ScriptGap &gap : gaps) {
        std::printf("[ pause    ] %s on %s: %-16s scripted %5lld ms, on the wire %9.1f ms "
                    "(%+.1f)\n",
                    GetParam().c_str(), where(), gap.what.c_str(),
                    static_cast<long long>(gap.scripted_ms), gap.measured_us / 1000.0,
                    gap.late_us() / 1000.0);
        EXPECT_GE(gap.late_us(), 0) << gap.what << " is early";
        EXPECT_LE(gap.late_us(), LATE_BOUND_MS * 1000) << gap.what << " is late";
    }
}

INSTANTIATE_TEST_SUITE_P(Guest, RealStack, ::testing::ValuesIn(plan.rows),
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

// Boots one guest for `rows` behind the plan's controller, its results in
// `out`.  Returns 0 when it ran, NOT_AVAILABLE_STATUS when it cannot run
// here, 1 when it failed.
int boot(const std::string &kernel_dir, const fs::path &seed, const fs::path &out,
         const std::vector<std::string> &rows)
{
    const bool gadget = plan.controller == Controller::dummy_hcd;
    // A boot, a row's run and its unplug take far less than these.
    const unsigned limit_s =
        BOOT_TIME_LIMIT_S + ROW_TIME_LIMIT_S * static_cast<unsigned>(rows.size());
    std::string command = "USB_GRAB4_GUEST_TIME_LIMIT=" + std::to_string(limit_s) +
                          " '" RUN_GUEST "' '" + kernel_dir + "' '" + out.string() + "' " +
                          (gadget ? "gadget" : "usbredir") + " " +
                          real_stack::controller_name(plan.controller) +
                          " '" TOOL_UNDER_TEST "' '" + (gadget ? GADGET : REDIR_DEVICE) +
                          "' '" USBMON_RECORDER "' '" + seed.string() + "'";
    for (const std::string &name : rows)
        command += " " + name;
    std::string ignored;
    int status = run(command, ignored);
    if (status != 0 && status != NOT_AVAILABLE_STATUS) {
        std::printf("%s\n", read_text(out / "console.log").c_str());
        return 1;
    }
    return status;
}

// Boots the guests of the plan.  Returns 0 when they ran, SKIP_STATUS when
// they cannot run here, 1 when one failed.
int run_guests()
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

    const std::string where =
        plan.campaign ? "campaign" : real_stack::controller_name(plan.controller);
    fs::path seed = RESULTS / (where + ".seed");
    fs::remove_all(seed);
    fs::create_directories(seed);
    for (const std::string &name : capture_names()) {
        Bytes earlier = earlier_capture(name);
        std::ofstream(seed / name, std::ios::binary)
            .write(reinterpret_cast<const char *>(earlier.data()),
                   static_cast<std::streamsize>(earlier.size()));
    }

    // The rows dealt out to the guests in turn; the guests side by side.
    std::vector<std::vector<std::string>> shares(plan.guests);
    for (size_t i = 0; i < plan.rows.size(); ++i)
        shares[i % plan.guests].push_back(plan.rows[i]);
    std::vector<fs::path> outs;
    for (unsigned g = 0; g < plan.guests; ++g) {
        outs.push_back(plan.guests == 1 ? RESULTS / where
                                        : RESULTS / (where + "_" + std::to_string(g + 1)));
        for (const std::string &name : shares[g])
            plan.row_dirs[name] = outs.back() / name;
    }
    start = std::chrono::steady_clock::now();
    std::vector<int> statuses(plan.guests, 1);
    std::vector<std::thread> guests;
    for (unsigned g = 0; g < plan.guests; ++g)
        guests.emplace_back([&, g] { statuses[g] = boot(kernel_dir, seed, outs[g], shares[g]); });
    for (std::thread &guest : guests)
        guest.join();
    for (int guest_status : statuses)
        if (guest_status == NOT_AVAILABLE_STATUS)
            return unavailable("guest");
    std::printf("[ rig      ] %u %s guest%s booted and ran %zu rows in %.1f s\n", plan.guests,
                where.c_str(), plan.guests > 1 ? "s side by side" : "", plan.rows.size(),
                seconds_since(start));
    for (int guest_status : statuses)
        if (guest_status != 0)
            return 1;
    return 0;
}

// The campaign's summary: streams, streams per minute, and each failing
// seed with its recording, kept where the next campaign does not overwrite it.
class CampaignSummary : public ::testing::EmptyTestEventListener {
public:
    explicit CampaignSummary(std::chrono::steady_clock::time_point start) : start_(start) {}
    void OnTestEnd(const ::testing::TestInfo &test) override
    {
        const std::string name = test.value_param() ? test.name() : "";
        std::string row = name.substr(name.find('/') + 1);
        if (plan.row_dirs.count(row) == 0)
            return;
        if (!test.result()->Passed() && !failed_.count(row)) {
            fs::path kept = RESULTS / "campaign_failures" / (row + ".pcap");
            fs::create_directories(kept.parent_path());
            fs::copy_file(plan.row_dirs[row] / "run.pcap", kept,
                          fs::copy_options::overwrite_existing);
            failed_[row] = kept;
        }
        const size_t checks = static_cast<size_t>(
            ::testing::UnitTest::GetInstance()->test_to_run_count());
        if (++done_ % 8 == 0 || done_ == checks)
            std::printf("[ campaign ] %zu of %zu checks, %zu seeds failed\n", done_, checks,
                        failed_.size());
    }
    void OnTestProgramEnd(const ::testing::UnitTest &) override
    {
        double minutes = seconds_since(start_) / 60.0;
        std::printf("[ campaign ] seeds %u..%u: %zu streams in %.1f min with %u guest%s, %.1f "
                    "streams per minute, %zu failed\n",
                    plan.first_seed, plan.last_seed, plan.rows.size(), minutes, plan.guests,
                    plan.guests > 1 ? "s side by side" : "", plan.rows.size() / minutes,
                    failed_.size());
        for (const auto &[row, kept] : failed_)
            std::printf("[ campaign ] failed: %s, its recording kept in %s\n", row.c_str(),
                        kept.string().c_str());
    }

private:
    std::chrono::steady_clock::time_point start_;
    size_t done_ = 0;
    std::map<std::string, fs::path> failed_;
};

// The plan from the command line; false when it makes none.
bool read_plan(const std::vector<std::string> &args)
{
    if (args.size() == 1) {
        std::optional<Controller> controller = real_stack::controller_named(args[0]);
        if (!controller)
            return false;
        plan.controller = *controller;
        plan.rows = real_stack::rows_on(*controller);
        return true;
    }
    if ((args.size() == 3 || args.size() == 4) && args[0] == "campaign") {
        plan.campaign = true;
        plan.controller = Controller::xhci;
        plan.first_seed = static_cast<uint32_t>(std::stoul(args[1]));
        plan.last_seed = static_cast<uint32_t>(std::stoul(args[2]));
        plan.guests = args.size() == 4 ? static_cast<unsigned>(std::stoul(args[3])) : 2;
        for (uint64_t seed = plan.first_seed; seed <= plan.last_seed; ++seed)
            plan.rows.push_back(real_stack::hostile_seed_row(static_cast<uint32_t>(seed)));
        return plan.guests > 0 && !plan.rows.empty();
    }
    return false;
}

}  // namespace

int main(int argc, char **argv)
{
    // The plan first: the rows are the test's parameters.
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]).rfind("--gtest", 0) != 0)
            args.push_back(argv[i]);
    if (!read_plan(args)) {
        std::fprintf(stderr, "usage: real_stack_test dummy_hcd|xhci|ehci|uhci\n"
                             "       real_stack_test campaign FIRST_SEED LAST_SEED [GUESTS]\n");
        return 64;
    }
    ::testing::InitGoogleTest(&argc, argv);
    auto start = std::chrono::steady_clock::now();
    if (int status = run_guests(); status != 0)
        return status;
    if (plan.campaign)
        ::testing::UnitTest::GetInstance()->listeners().Append(new CampaignSummary(start));
    return RUN_ALL_TESTS();
}
