// Replaying a recording of a session with a camera module: the emulated module
// gives the recorded answers in recorded order (each reply on 0x82, each
// completion on 0x81 with its bytes and status, time-outs, stalls, errors and
// unplugging included) and the real tool runs against it.  What the tool asks
// of the module is then held against what the recording shows it asked, and
// the files it stored against the frames the recording streamed.
#pragma once

#include "emulated_bus.h"
#include "usb_recording.h"

#include <string>
#include <vector>

namespace emulated_module {

// Which device of a recording is the module: by default the one whose device
// descriptor carries the module's vendor id, or the only one with bulk
// traffic; or the one at a bus and address the user gives.
struct DeviceChoice {
    bool given = false;
    uint16_t bus = 0;
    uint16_t address = 0;
};

struct ReplayPlan {
    std::string file;
    RecordingFormat format = RecordingFormat::usbmon_mmapped;
    RecordedDevice module;    // vid and pid are the module's own when not recorded
    bool identified = false;  // found by its vendor id in the recording
    // What the run did with the module: configuration selections, halt
    // clearings and bulk transfers, in order of submission; the host's
    // enumeration of the module when it was plugged in is not among them
    // (see program_requests()).
    std::vector<UsbOperation> operations;
};

// Picks the module's traffic out of `recording`; false, with `error` naming
// `file` and what is missing, when there is none to replay.
bool plan_replay(const Recording &recording, const std::string &file, const DeviceChoice &choice,
                 ReplayPlan &plan, std::string &error);

// The module of a recording played back: it answers the transfers on each
// endpoint in recorded order, each taking the next completion recorded on
// its endpoint (on 0x03 a data or zero-length completion means the command
// was taken whole).  When an endpoint's completions are used up, its
// transfers never complete.
class RecordedModule : public DeviceModel {
public:
    explicit RecordedModule(const ReplayPlan &plan);
    std::optional<Completion> submit(uint8_t endpoint, const Bytes &out,
                                     uint32_t length) override;
    bool clear_halt(uint8_t endpoint) override;
    bool unplugged() const override { return unplugged_; }

private:
    std::deque<FrameRead> command_completions_;
    std::deque<FrameRead> reply_completions_;
    std::deque<FrameRead> frame_reads_;
    bool unplugged_ = false;
};

// A bus with the recorded module alone on it.
Scenario replay_scenario(const ReplayPlan &plan);

// Where the tool's requests (`replayed`, as EmulatedBus::operations() gives
// them) depart from the recording: order, endpoint, OUT bytes, requested
// lengths.  One line each; empty when they agree.
std::vector<std::string> request_departures(const ReplayPlan &plan,
                                            const std::vector<UsbOperation> &replayed);

// Where the capture files in `capture_dir` are not what the grab rule makes of
// the recording's reads.  Each read asks for the buffer's free space, so the
// recorded lengths say what the tool held before each read: the latest bytes
// its capture delivered, beginning with the sync bytes when there are any.
// A failed or timed-out read adds nothing, so what the tool holds after a
// capture's last successful read is known exactly; a capture file must exist
// exactly when that buffer holds a whole frame at its first sync on the
// 4-byte steps, and be that frame.  A recording that does not show what its
// reads asked for (USBPcap) is judged by the lengths the tool asked for in
// the replay, `replayed` (EmulatedBus::operations()), read for read.
std::vector<std::string> capture_departures(const ReplayPlan &plan, const std::string &capture_dir,
                                            const std::vector<UsbOperation> &replayed = {});

struct ReplayResult {
    ToolRun run;
    std::vector<UsbOperation> replayed;  // what crossed the emulated wire
    std::vector<std::string> departures;
};

// Runs `program` in `working_dir`, with `extra_environment` ("NAME=value")
// added, against the replayed module; its captures are expected in
// `working_dir`/captures/.
ReplayResult replay(const ReplayPlan &plan, const std::string &program,
                    const std::string &working_dir,
                    const std::vector<std::string> &extra_environment = {});

}  // namespace emulated_module
