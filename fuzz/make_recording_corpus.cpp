// make_recording_corpus: writes the seed inputs of fuzz_recording, USB
// recordings of the capture run (capture_run.h), a healthy one and one with
// faults, in each of the three formats, into the directory given.
// fuzz/recording_corpus/ in the repository is this program's output;
// .ci/fuzz.sh checks that it still is.
//
//   make_recording_corpus DIR
//
// The times are fixed, so the files are the same on every run.

#include "capture_run.h"
#include "usb_recording.h"

#include <cstdio>
#include <string>
#include <vector>

using namespace emulated_module;

namespace {

constexpr uint16_t BUS = 3, ADDRESS = 7;
constexpr int64_t START_US = 1700000000000000;
constexpr int64_t US_PER_MS = 1000;

class Run {
public:
    // Adds `op` submitted `gap_us` after the one before, completing `takes_us`
    // after its submission.
    Run &add(UsbOperation op, int64_t gap_us = 150, int64_t takes_us = 120)
    {
        now_us_ += gap_us;
        op.id = 0xffff9a0012340000ull + 0x40 * ops_.size();
        op.bus = BUS;
        op.address = ADDRESS;
        op.submitted_us = now_us_;
        op.completed_us = now_us_ + takes_us;
        ops_.push_back(op);
        return *this;
    }
    Run &command(const ScriptStep &step, UrbStatus status = UrbStatus::ok)
    {
        bool ok = status == UrbStatus::ok;
        return add(bulk_operation(COMMAND_ENDPOINT, step.length, command_bytes(step), status, {},
                                  ok ? step.length : 0),
                   gap());
    }
    Run &reply(const Bytes &in)
    {
        return add(bulk_operation(REPLY_ENDPOINT, REPLY_READ_LENGTH, {}, UrbStatus::ok, in,
                                  static_cast<uint32_t>(in.size())));
    }
    Run &clear_halt(uint8_t endpoint) { return add(clear_halt_operation(endpoint), gap()); }
    Run &frame_read(const Bytes &in, UrbStatus status = UrbStatus::ok, int64_t takes_us = 900)
    {
        uint32_t length = static_cast<uint32_t>(in.size());
        return add(bulk_operation(FRAME_ENDPOINT, FRAME_READ_LENGTH, {}, status, in, length), gap(),
                   takes_us);
    }
    Run &pending_frame_read()
    {
        add(bulk_operation(FRAME_ENDPOINT, FRAME_READ_LENGTH, {}, UrbStatus::ok, {}, 0), gap());
        ops_.back().completed = false;
        return *this;
    }
    // The next operation comes after the scripted pause of the step before.
    Run &pause(int64_t ms)
    {
        pause_us_ += ms * US_PER_MS;
        return *this;
    }
    const std::vector<UsbOperation> &operations() const { return ops_; }

private:
    int64_t gap()
    {
        int64_t gap_us = 150 + pause_us_;
        pause_us_ = 0;
        return gap_us;
    }
    int64_t now_us_ = START_US;
    int64_t pause_us_ = 0;
    std::vector<UsbOperation> ops_;
};

// Bytes shaped like a frame.  The reader does not look inside; the shape only
// makes the seeds look like a run.
Bytes frame(uint32_t cnt, uint32_t data_len)
{
    FrameHeader header;
    header.cnt = cnt;
    return make_frame(header, data_len);
}

// The module plugged in and configured.
Run plugged_in()
{
    Run run;
    run.add(device_descriptor_operation(device_descriptor(MODULE_VID, MODULE_PID)))
        .add(set_configuration_operation(FIRST_CONFIGURATION))
        .add(set_configuration_operation(WORKING_CONFIGURATION));
    return run;
}

// Plays the script's row `step`: each command answered, each grab taking the
// next of `captures` (the reads of one capture).
void play(Run &run, const ScriptStep &step, const std::vector<std::vector<Bytes>> &captures,
          size_t &grabs)
{
    switch (step.kind) {
    case ScriptStep::Kind::command: run.command(step).reply({0x00, 0x00, 0x00, 0x00}); break;
    case ScriptStep::Kind::grab:
        for (const Bytes &read : captures[grabs++])
            run.frame_read(read);
        break;
    case ScriptStep::Kind::prompt: break;
    case ScriptStep::Kind::clear_halt: run.clear_halt(step.endpoint); break;
    }
    run.pause(step.pause_after_ms);
}

// The whole script: three background frames and the palm frame, the first in
// two reads.
Run clean_run()
{
    Bytes first = frame(1, 1000);
    std::vector<std::vector<Bytes>> captures = {
        {Bytes(first.begin(), first.begin() + 600), Bytes(first.begin() + 600, first.end())},
        {frame(2, 2000)},
        {frame(3, 0)},
        {frame(4, 3000)},
    };
    Run run = plugged_in();
    size_t grabs = 0;
    for (const ScriptStep &step : capture_script())
        play(run, step, captures, grabs);
    return run;
}

// The script up to its first capture, whose last command stalls and is sent
// again after the clear; then a read the host gives up on (cancelled after its
// 1 s time-out), a bus error, a frame, an overflow, and the module unplugged
// while a read is pending.
Run faulty_run()
{
    const std::vector<ScriptStep> &script = capture_script();
    size_t first_grab = 0;
    while (script[first_grab].kind != ScriptStep::Kind::grab)
        ++first_grab;
    const ScriptStep &last_command = script[first_grab - 1];

    Run run = plugged_in();
    size_t grabs = 0;
    for (size_t i = 0; i + 1 < first_grab; ++i)
        play(run, script[i], {}, grabs);
    run.command(last_command, UrbStatus::stall)
        .clear_halt(COMMAND_ENDPOINT)
        .command(last_command)
        .reply({0x01})
        .pause(last_command.pause_after_ms)
        .frame_read({}, UrbStatus::cancelled, FRAME_READ_TIMEOUT_MS * US_PER_MS)
        .frame_read({}, UrbStatus::io_error)
        .frame_read(frame(5, 100))
        .frame_read({}, UrbStatus::overflow)
        .frame_read({}, UrbStatus::no_device)
        .pending_frame_read();
    return run;
}

struct Format {
    RecordingFormat format;
    const char *suffix;
};

constexpr Format FORMATS[] = {
    {RecordingFormat::usbmon, "usbmon"},
    {RecordingFormat::usbmon_mmapped, "usbmon_mmapped"},
    {RecordingFormat::usbpcap, "usbpcap"},
};

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const struct {
        const char *name;
        Run run;
    } runs[] = {{"clean_run", clean_run()}, {"faulty_run", faulty_run()}};
    for (const auto &run : runs) {
        for (const Format &format : FORMATS) {
            std::string path = std::string(argv[1]) + "/" + run.name + "." + format.suffix + ".pcap";
            std::string error;
            if (!write_recording(path, format.format, run.run.operations(), error)) {
                std::fprintf(stderr, "%s\n", error.c_str());
                return 1;
            }
        }
    }
    return 0;
}
