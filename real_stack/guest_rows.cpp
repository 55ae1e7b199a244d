#include "guest_rows.h"

#include "scenarios.h"
#include "seeded_stream.h"

namespace real_stack {

using namespace emulated_module;
using Kind = CaptureExpectation::Kind;

namespace {

CaptureExpectation stored(const Bytes &frame)
{
    return CaptureExpectation{Kind::frame, frame, {}};
}

CaptureExpectation no_frame(std::vector<std::string> read_errors)
{
    return CaptureExpectation{Kind::no_frame, {}, std::move(read_errors)};
}

ModuleBehaviour streaming(const std::vector<Bytes> &frames)
{
    ModuleBehaviour module;
    for (const Bytes &frame : frames)
        module.frame_reads.push_back(data_read(frame));
    return module;
}

std::vector<CaptureExpectation> all_stored(const std::vector<Bytes> &frames)
{
    std::vector<CaptureExpectation> captures;
    for (const Bytes &frame : frames)
        captures.push_back(stored(frame));
    return captures;
}

// The healthy frames with the first one made to end on a full packet.
std::vector<Bytes> first_on_full_packet()
{
    std::vector<Bytes> frames = healthy_frames();
    frames[0] = make_frame(read_frame_header(frames[0]), 2 * PACKET_SIZE - FRAME_HEADER_SIZE);
    return frames;
}

// The seed of the hostile row's stream (seeded_stream.h): noise, sync bytes
// off the 4-byte steps, headers that declare more than the host takes, whole
// frames of any size, all sent in pieces of any size.
constexpr uint32_t HOSTILE_SEED = 20240611;

std::vector<GuestRow> make_rows()
{
    std::vector<GuestRow> rows;
    const std::vector<Bytes> healthy = healthy_frames();
    const std::vector<Bytes> full = first_on_full_packet();
    const std::string timeout = "LIBUSB_ERROR_TIMEOUT", no_device = "LIBUSB_ERROR_NO_DEVICE";

    rows.push_back({"healthy", streaming(healthy), true, all_stored(healthy), 0});

    // A frame that ends on a full packet ends the host's read only with a
    // zero-length packet after it; without one the next frame's bytes come
    // in the same read, and the grabber keeps the first frame of a read.
    rows.push_back({"full_packet_with_zlp", streaming(full), true, all_stored(full), 0});
    rows.push_back({"full_packet_without_zlp", streaming(full), false,
                    {stored(full[0]), stored(full[2]), stored(full[3]), no_frame({timeout})},
                    0});

    ModuleBehaviour stall = streaming(healthy);
    stall.commands.push_back({CMD_6F, {CommandOutcome::stall, true, {}}});
    rows.push_back({"stall_on_command", stall, true, all_stored(healthy), COMMAND_ENDPOINT});

    rows.push_back({"silent", ModuleBehaviour{}, true,
                    std::vector<CaptureExpectation>(healthy.size(), no_frame({timeout})), 0});

    // Pulled out in the middle of bg2's frame: the read in flight fails with
    // either error, every later one finds no device.
    ModuleBehaviour unplug;
    unplug.frame_reads = {data_read(healthy[0]),
                          data_read(Bytes(healthy[1].begin(), healthy[1].begin() + 10000)),
                          unplug_read()};
    rows.push_back({"unplugged_during_grab", unplug, true,
                    {stored(healthy[0]), no_frame({no_device, "LIBUSB_ERROR_IO"}),
                     no_frame({no_device}), no_frame({no_device})},
                    0});

    // One transfer longer than the 70000 bytes the first read asks for, in
    // place of bg1's frame.
    Scenario overflow = first_capture_from(
        "transfer_past_read_length", {data_read(make_frame({9, 1, 0}, FRAME_READ_LENGTH + 1000))});
    rows.push_back({"transfer_past_read_length", overflow.devices[0].behaviour, true,
                    {no_frame({"LIBUSB_ERROR_OVERFLOW"}), stored(healthy[1]), stored(healthy[2]),
                     stored(healthy[3])},
                    0});

    ModuleBehaviour hostile;
    hostile.frame_reads = hostile_pieces(HOSTILE_SEED);
    CaptureExpectation any{Kind::any, {}, {}};
    rows.push_back({"hostile_stream", hostile, false,
                    std::vector<CaptureExpectation>(healthy.size(), any), 0});
    return rows;
}

}  // namespace

Bytes GuestRow::stream() const
{
    Bytes all;
    for (const FrameRead &read : module.frame_reads)
        if (read.kind == FrameRead::Kind::data)
            all.insert(all.end(), read.bytes.begin(), read.bytes.end());
    return all;
}

const std::vector<GuestRow> &guest_rows()
{
    static const std::vector<GuestRow> rows = make_rows();
    return rows;
}

const GuestRow *find_guest_row(const std::string &name)
{
    for (const GuestRow &row : guest_rows())
        if (row.name == name)
            return &row;
    return nullptr;
}

}  // namespace real_stack
