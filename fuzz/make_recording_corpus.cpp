// make_recording_corpus: writes the seed inputs of fuzz_recording, USB
// recordings of short capture runs in each of the three formats, into the
// directory given.  fuzz/recording_corpus/ in the repository is this
// program's output; .ci/fuzz.sh checks that it still is.
//
//   make_recording_corpus DIR
//
// The times are fixed, so the files are the same on every run.

#include "usb_recording.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

using namespace emulated_module;

namespace {

constexpr uint16_t BUS = 3, ADDRESS = 7;
constexpr int64_t START_US = 1700000000000000;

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
    Run &command(uint32_t word, UrbStatus status = UrbStatus::ok)
    {
        Bytes out = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
                     static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24)};
        bool ok = status == UrbStatus::ok;
        return add(bulk_operation(COMMAND_ENDPOINT, 4, out, status, {}, ok ? 4 : 0));
    }
    Run &reply(const Bytes &in)
    {
        return add(bulk_operation(REPLY_ENDPOINT, MAX_REPLY_LENGTH, {}, UrbStatus::ok, in,
                                  static_cast<uint32_t>(in.size())));
    }
    Run &frame_read(const Bytes &in, UrbStatus status = UrbStatus::ok, int64_t takes_us = 900)
    {
        uint32_t length = static_cast<uint32_t>(in.size());
        return add(bulk_operation(FRAME_ENDPOINT, 50056, {}, status, in, length), 150, takes_us);
    }
    Run &pending_frame_read()
    {
        add(bulk_operation(FRAME_ENDPOINT, 50056, {}, UrbStatus::ok, {}, 0));
        ops_.back().completed = false;
        return *this;
    }
    const std::vector<UsbOperation> &operations() const { return ops_; }

private:
    int64_t now_us_ = START_US;
    std::vector<UsbOperation> ops_;
};

void put_le32(Bytes &bytes, size_t at, uint32_t value)
{
    for (size_t i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Bytes shaped like a frame: the sync bytes, cnt and data_len at the front of
// a 56-byte header, then data_len bytes.  The reader does not look inside;
// the shape only makes the seeds look like a run.
Bytes frame(uint32_t cnt, uint32_t data_len)
{
    Bytes bytes(FRAME_HEADER_SIZE + data_len);
    const uint8_t sync[] = {0x1B, 0xB1, 0xB1, 0x1B};
    std::copy(sync, sync + 4, bytes.begin());
    put_le32(bytes, 4, cnt);
    put_le32(bytes, 8, data_len);
    for (size_t i = 12; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 13 + cnt);
    return bytes;
}

// The module plugged in and set up, the start-up commands with their replies.
Run start_up()
{
    Run run;
    run.add(device_descriptor_operation(device_descriptor(MODULE_VID, MODULE_PID)))
        .add(set_configuration_operation(2))
        .add(set_configuration_operation(1));
    for (uint32_t word : {CMD_6B, CMD_6C, CMD_6F, CMD_72})
        run.command(word).reply({0x00, 0x00, 0x00, 0x00});
    return run;
}

// Three background frames and the palm frame, the first in two reads.
Run clean_run()
{
    Run run = start_up();
    Bytes first = frame(1, 1000);
    run.frame_read(Bytes(first.begin(), first.begin() + 600))
        .frame_read(Bytes(first.begin() + 600, first.end()))
        .frame_read(frame(2, 2000))
        .frame_read(frame(3, 0))
        .frame_read(frame(4, 3000))
        .command(CMD_74)
        .reply({});
    return run;
}

// A stalled command and the clear that follows, a read the host gives up on
// (cancelled after its 1 s time-out), a bus error, an overflow, and the
// module unplugged while a read is pending.
Run faulty_run()
{
    Run run = start_up();
    run.command(CMD_73, UrbStatus::stall)
        .add(clear_halt_operation(COMMAND_ENDPOINT))
        .command(CMD_73)
        .reply({0x01})
        .frame_read({}, UrbStatus::cancelled, 1000000)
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
