// The whole capture run, end to end: the real tool and libusb against the
// emulated module.  Device selection, the script on the wire and its delays,
// the console lines, the exit status and the capture files.  (The tests that
// hold the script's timing are in script_timing_test.cpp.)
#include "capture_run.h"
#include "scenarios.h"
#include "tool_harness.h"

#include <algorithm>

namespace emulated_module {
namespace {

BusDevice module_device(uint16_t pid = MODULE_PID, bool openable = true)
{
    BusDevice device = healthy_module().devices[0];
    device.pid = pid;
    device.openable = openable;
    return device;
}

// What standard error says of a module at `address` on bus 1 that may not be
// opened.  (The emulated bus gives the first device of a scenario the highest
// address: of two devices, the first is at 3, the second at 2.)
std::string cannot_open_line(int address)
{
    return "cannot open module 833c:0001 on bus 1 address " + std::to_string(address) +
           ": LIBUSB_ERROR_ACCESS: install the udev rule for the module or run with permission "
           "to the device\n";
}

BusDevice other_vendor_device()
{
    return no_module().devices[0];
}

class CaptureRun : public ToolTest {};

TEST_F(CaptureRun, HealthyModuleGetsTheWholeScriptAndFourFramesAreStored)
{
    run_tool(healthy_module());
    EXPECT_EQ(run_.exit_status, 0);
    EXPECT_EQ(run_.out, healthy_output());
    EXPECT_EQ(run_.err, "");
    EXPECT_EQ(trace(), healthy_chat());

    std::vector<Bytes> frames = healthy_frames();
    std::vector<std::string> names = capture_names();
    ASSERT_EQ(frames.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(read_capture(names[i]), frames[i]) << names[i];
    // Nothing beside the four files: no temporary file is left behind.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(capture_dir_entries(), names);
}

TEST_F(CaptureRun, AnEarlierCaptureIsReplacedOnlyByANewFrame)
{
    Bytes old_content = {'o', 'l', 'd', '\n'};
    for (const std::string &name : capture_names())
        write_capture(name, old_content);
    std::vector<Bytes> frames = healthy_frames();
    ModuleBehaviour behaviour;
    behaviour.frame_reads = {data_read(frames[0]), error_read(UrbStatus::io_error),
                             data_read(frames[2]), timeout_read()};
    run_tool(single_module("second_and_fourth_fail", behaviour));

    EXPECT_EQ(run_.exit_status, 0);
    EXPECT_EQ(run_.out, run_output({stored_line(0), no_frame_lines("bg2.bin", "LIBUSB_ERROR_IO"),
                                    stored_line(2),
                                    no_frame_lines("hand1.bin", "LIBUSB_ERROR_TIMEOUT")}));
    EXPECT_EQ(read_capture("bg1.bin"), frames[0]);
    EXPECT_EQ(read_capture("bg2.bin"), old_content);
    EXPECT_EQ(read_capture("bg3.bin"), frames[2]);
    EXPECT_EQ(read_capture("hand1.bin"), old_content);
    EXPECT_EQ(capture_dir_entries().size(), 4u);
}

// Which device of the bus the run uses.
struct SelectionCase {
    const char *name;
    std::vector<BusDevice> devices;
    int chosen;       // index of the device that gets the script
    std::string err;  // all of standard error
};

void PrintTo(const SelectionCase &c, std::ostream *os) { *os << c.name; }

class DeviceSelection : public CaptureRun, public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(DeviceSelection, TheFirstModuleThatOpensGetsTheScript)
{
    const SelectionCase &c = GetParam();
    run_tool(Scenario{c.name, c.devices});
    EXPECT_EQ(run_.exit_status, 0);
    EXPECT_EQ(run_.out, healthy_output());
    EXPECT_EQ(trace(c.chosen), healthy_chat());
    for (int i = 0; i < static_cast<int>(c.devices.size()); ++i) {
        if (i != c.chosen) {
            EXPECT_TRUE(trace(i).empty()) << "device " << i << " was touched";
        }
    }
    EXPECT_EQ(run_.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(
    Bus, DeviceSelection,
    ::testing::Values(
        SelectionCase{"module_behind_another_vendor", {other_vendor_device(), module_device()}, 1, ""},
        SelectionCase{"first_of_two_modules", {module_device(), module_device()}, 0, ""},
        SelectionCase{"second_module_when_first_cannot_open",
                      {module_device(MODULE_PID, false), module_device()}, 1,
                      cannot_open_line(3)},
        SelectionCase{"any_product_id", {module_device(0xFFFF)}, 0, ""}),
    [](const auto &info) { return std::string(info.param.name); });

struct NoModuleCase {
    const char *name;
    std::vector<BusDevice> devices;
    std::string err;  // all of standard error
};

void PrintTo(const NoModuleCase &c, std::ostream *os) { *os << c.name; }

class NoModule : public CaptureRun, public ::testing::WithParamInterface<NoModuleCase> {};

TEST_P(NoModule, SaysNoDeviceAndExitsWithStatusOne)
{
    const NoModuleCase &c = GetParam();
    run_tool(Scenario{c.name, c.devices});
    EXPECT_EQ(run_.exit_status, 1);
    EXPECT_EQ(run_.out, "no device\n");
    EXPECT_EQ(run_.err, c.err);
    EXPECT_TRUE(capture_dir_entries().empty());
    EXPECT_TRUE(transfers().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Bus, NoModule,
    ::testing::Values(
        NoModuleCase{"empty_bus", {}, ""},
        NoModuleCase{"only_another_vendor", {other_vendor_device()}, ""},
        NoModuleCase{"module_without_permission",
                     {other_vendor_device(), module_device(MODULE_PID, false)},
                     cannot_open_line(2)}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace emulated_module

namespace emulated_module {
namespace {

// The Windows check reads the stand-in's wire log back with parse_wire_line
// and measures the scripted pauses from it: every field it uses must come
// back as describe() wrote it.
TEST(WireLogLine, ReadsBackWhatDescribeWrote)
{
    auto event = [](int64_t at_us, WireOp op, uint8_t endpoint, UrbStatus status, Bytes bytes) {
        WireEvent made;
        made.at_us = at_us;
        made.device = 1;
        made.op = op;
        made.endpoint = endpoint;
        made.value = op == WireOp::set_configuration ? 2 : 0;
        made.requested = op == WireOp::submit ? 70000 : 0;
        made.actual_length = static_cast<uint32_t>(bytes.size());
        made.status = status;
        made.bytes = std::move(bytes);
        return made;
    };
    Bytes seventeen(17, 0xA5);
    const WireEvent rows[] = {
        event(0, WireOp::open, 0, UrbStatus::ok, {}),
        event(1234, WireOp::set_configuration, 0, UrbStatus::ok, {}),
        event(10003721, WireOp::submit, COMMAND_ENDPOINT, UrbStatus::ok, {0x6b, 0xb6, 0xb6, 0x6b}),
        event(999999, WireOp::complete, FRAME_ENDPOINT, UrbStatus::cancelled, {}),
        event(5, WireOp::clear_halt, REPLY_ENDPOINT, UrbStatus::no_device, {}),
        event(7, WireOp::complete, REPLY_ENDPOINT, UrbStatus::stall, {0x00}),
        event(8, WireOp::release_interface, 0, UrbStatus::io_error, {}),
        event(9, WireOp::claim_interface, 0, UrbStatus::overflow, {}),
    };
    for (const WireEvent &row : rows) {
        std::string line = describe(row);
        SCOPED_TRACE(line);
        WireEvent read;
        ASSERT_TRUE(parse_wire_line(line, read));
        EXPECT_EQ(describe(read), line);
        EXPECT_EQ(read.at_us, row.at_us);
        EXPECT_EQ(read.op, row.op);
        EXPECT_EQ(read.endpoint, row.endpoint);
        EXPECT_EQ(read.status, row.status);
        EXPECT_EQ(read.bytes, row.bytes);
    }

    // More than 16 bytes: the line shows 16 and says there are more.
    WireEvent long_one = event(1, WireOp::complete, FRAME_ENDPOINT, UrbStatus::ok, seventeen);
    WireEvent read;
    ASSERT_TRUE(parse_wire_line(describe(long_one), read));
    EXPECT_EQ(read.bytes, Bytes(16, 0xA5));
    EXPECT_EQ(read.actual_length, 17u);

    for (const char *not_a_line : {"", "garbage", "     1.000 ms dev0 no_such_op ep=0x00 value=0 "
                                   "requested=0 ok len=0",
                                   "     1.000 ms dev0 open ep=0x00 value=0 requested=0 fine len=0",
                                   "     1.000 ms dev0 open ep=0x00 value=0 requested=0 ok len=0 zz"})
        EXPECT_FALSE(parse_wire_line(not_a_line, read)) << not_a_line;
}

}  // namespace
}  // namespace emulated_module
