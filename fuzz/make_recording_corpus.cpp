// make_recording_corpus: writes the seed inputs of fuzz_recording, USB
// recordings of the capture run played against the module's model
// (play_capture_run() in capture_run.h): a healthy module, one with faults,
// and a recording stopped while a read is pending, each in the three
// formats, into the directory given.
// fuzz/recording_corpus/ in the repository is this program's output
// (`cmake --build build --target regenerate_data` writes it afresh);
// .ci/fuzz.sh checks that it still is.
//
//   make_recording_corpus DIR
//
// The times are fixed, so the files are the same on every run.

#include "capture_run.h"
#include "usb_recording.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

using namespace emulated_module;

namespace {

constexpr uint16_t BUS = 3, ADDRESS = 7;
constexpr int64_t START_US = 1700000000000000;
constexpr int64_t US_PER_MS = 1000;
constexpr int64_t STEP_US = 150;         // from one request to the next
constexpr int64_t ANSWER_US = 120;       // a control request or a command and its reply
constexpr int64_t FRAME_READ_US = 900;   // a frame read the module answers
constexpr uint64_t FIRST_URB = 0xffff9a0012340000ull;  // URB ids as a kernel gives them
constexpr uint64_t URB_STEP = 0x40;

// The capture run played against `device` (play_capture_run()), as a usbmon
// recording started before the module was plugged in holds it: its device
// descriptor read, then every operation that reaches the bus, each `STEP_US`
// after the one before plus the scripted pause.  With `cut_short` the
// recording stops while the last frame read is pending, as when Wireshark is
// stopped in the middle of a capture.
bool recording_of(const BusDevice &device, bool cut_short, std::vector<UsbOperation> &ops,
                  std::string &error)
{
    PlayedRun run = play_capture_run(device);
    if (!run.error.empty()) {
        error = run.error;
        return false;
    }
    int64_t now_us = START_US;
    auto add = [&](UsbOperation op, int64_t takes_us) {
        now_us += STEP_US;
        op.id = FIRST_URB + URB_STEP * ops.size();
        op.bus = BUS;
        op.address = ADDRESS;
        op.submitted_us = now_us;
        op.completed_us = now_us + takes_us;
        ops.push_back(op);
    };
    add(device_descriptor_operation(device_descriptor(device.vid, device.pid)), ANSWER_US);
    for (const PlayedOperation &operation : run.operations) {
        now_us += operation.pause_before_ms * US_PER_MS;
        std::optional<UsbOperation> op = recorded_operation(operation);
        if (!op)
            continue;
        int64_t takes_us = !operation.answered ? operation.timeout_ms * US_PER_MS
                           : operation.endpoint == FRAME_ENDPOINT ? FRAME_READ_US
                                                                  : ANSWER_US;
        add(*op, takes_us);
    }
    if (cut_short) {
        size_t last = ops.size();
        while (last > 0 && ops[last - 1].endpoint != FRAME_ENDPOINT)
            --last;
        if (last == 0) {
            error = "the run reads no frame";
            return false;
        }
        ops.resize(last);
        ops.back().completed = false;
    }
    return true;
}

// Bytes shaped like a frame.  The reader does not look inside; the shape only
// makes the seeds look like a run.
Bytes frame(uint32_t cnt, uint32_t data_len)
{
    FrameHeader header;
    header.cnt = cnt;
    return make_frame(header, data_len);
}

// The whole script: three background frames and the palm frame, the first in
// two reads.
BusDevice clean_module()
{
    BusDevice device;
    device.behaviour.frame_reads = split_reads(frame(1, 1000), {600});
    for (const Bytes &whole : {frame(2, 2000), frame(3, 0), frame(4, 3000)})
        device.behaviour.frame_reads.push_back(data_read(whole));
    return device;
}

// The last command before the first capture stalls (its reply is never
// read, and the halt is cleared at the end); the captures meet a read the
// host gives up on (cancelled after its time-out), a bus error and an
// overflow; the palm capture gets part of a frame before the module is
// unplugged.
BusDevice faulty_module()
{
    const std::vector<ScriptStep> &script = capture_script();
    size_t first_grab = 0;
    while (script[first_grab].kind != ScriptStep::Kind::grab)
        ++first_grab;
    BusDevice device;
    device.behaviour.commands.push_back(
        {script[first_grab - 1].word, {CommandOutcome::stall, true, {}}});
    device.behaviour.frame_reads = {timeout_read(), error_read(UrbStatus::io_error),
                                    error_read(UrbStatus::overflow),
                                    split_reads(frame(5, 100), {60})[0], unplug_read()};
    return device;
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
        BusDevice device;
        bool cut_short;
    } runs[] = {{"clean_run", clean_module(), false},
                {"faulty_run", faulty_module(), false},
                {"stopped_while_reading", clean_module(), true}};
    for (const auto &run : runs) {
        std::vector<UsbOperation> ops;
        std::string error;
        if (!recording_of(run.device, run.cut_short, ops, error)) {
            std::fprintf(stderr, "%s: %s\n", run.name, error.c_str());
            return 1;
        }
        for (const Format &format : FORMATS) {
            std::string path = std::string(argv[1]) + "/" + run.name + "." + format.suffix + ".pcap";
            if (!write_recording(path, format.format, ops, error)) {
                std::fprintf(stderr, "%s\n", error.c_str());
                return 1;
            }
        }
    }
    return 0;
}
