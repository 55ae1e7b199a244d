// The fixture of the end-to-end tests: a scratch working directory per test,
// the emulated bus, one run of the real tool against it, and readers for what
// it left behind.
#pragma once

#include "capture_run.h"
#include "emulated_bus.h"
#include "scenarios.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace emulated_module {

// How late the tool may be, as seen on the wire, on a machine busy with the
// rest of the suite (the benchmark shows a few milliseconds on an idle one).
// Nothing may come early.
//
// A scripted pause: from the end of one step's last transfer to the start of
// the next step's first; the operator's wait from the prompt to the palm read.
constexpr int64_t SCRIPT_GAP_LATE_US = 50000;
// A line of standard output reaching the test after the transfer it follows.
constexpr int64_t OUTPUT_LATE_US = 50000;
// A transfer's time-out (a frame read's 1000 ms, a reply's 2000 ms) as the
// module sees it: libusb's timer firing and the cancelled URB being reaped.
constexpr int64_t TIMEOUT_LATE_US = 50000;
// A capture's 5 s bound: the last read may still be under way when it passes,
// and a read of a module that answers at once takes a round trip through the
// emulation.
constexpr int64_t GIVE_UP_LATE_US = 50000;
// libusb starts a transfer's time-out clock before the URB reaches the module,
// so the module sees a time-out short by the time the submission took (a
// fraction of a millisecond, a few on a loaded machine).
constexpr int64_t SUBMIT_LATENCY_US = 10000;

class ToolTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs the tool once against `scenario`; the run's wire log stays
    // available through wire() and transfers().
    // `program` is the tool by default; a test may run another build of it.
    const ToolRun &run_tool(const Scenario &scenario,
                            const std::vector<std::string> &extra_environment = {},
                            const std::string &program = TOOL_UNDER_TEST);

    std::string work_dir() const { return work_dir_; }
    std::string capture_dir() const { return work_dir_ + "/captures"; }
    std::string capture_path(const std::string &name) const { return capture_dir() + "/" + name; }
    bool capture_exists(const std::string &name) const;
    Bytes read_capture(const std::string &name) const;
    // Files in the capture directory, sorted; empty when it does not exist.
    std::vector<std::string> capture_dir_entries() const;
    void write_capture(const std::string &name, const Bytes &content) const;

    const WireLog &wire() const { return bus_->wire(); }
    // The run as a USB recording shows it.
    std::vector<UsbOperation> wire_operations() const { return bus_->operations(); }
    std::vector<Transfer> transfers() const { return bus_->wire().transfers(); }
    std::vector<Transfer> transfers_on(uint8_t endpoint) const;
    // The run as a chat, one line per operation on the module (device 0
    // unless told), e.g. "OUT 0x03 6b b6 b6 6b: ok", "IN 0x81 70000: ok 1056",
    // "IN 0x82 4096: cancelled", "clear_halt 0x03".
    std::vector<std::string> trace(int device = 0) const;
    // When stdout line `text` arrived; fails the test if it never did.
    int64_t line_time(const std::string &text) const;
    // The run's own recording at `recording`, of a correct run, replayed:
    // its verdict on the files the run stored finds nothing, and the tool
    // run against it departs nowhere and prints what the run printed.
    void expect_own_recording_replays(const std::string &recording);

    ToolRun run_;

private:
    std::string work_dir_;
    std::unique_ptr<EmulatedBus> bus_;
};

// What every run of the tool gets in its environment, for a sanitized build
// of it ("NAME=value"): its runtime does not come first among the preloaded
// libraries, and any report must show in standard error.
const std::vector<std::string> &sanitizer_environment();

// A script in `dir` that runs `program` with storage_calls.c preloaded; the
// settings it reads come with run_tool's extra environment.  The script
// does not replace itself by the program, so a program killed by a signal
// shows as its exit status, 128 plus the signal, not as a run that died.
std::string with_storage_calls(const std::string &program, const std::string &dir);

Bytes read_file(const std::string &path);
// The names in the directory `path`, sorted; empty when it does not exist.
std::vector<std::string> entries_of(const std::string &path);
void append(std::vector<std::string> &chat, const std::vector<std::string> &more);

}  // namespace emulated_module
