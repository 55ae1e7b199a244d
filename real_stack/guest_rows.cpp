#include "guest_rows.h"

#include "scenarios.h"
#include "seeded_stream.h"

#include <algorithm>
#include <deque>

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

ModuleBehaviour with_frames(std::vector<FrameRead> reads)
{
    ModuleBehaviour module;
    module.frame_reads = std::move(reads);
    return module;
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
constexpr const char HOSTILE_SEED_PREFIX[] = "hostile_seed_";

// Every capture: a whole frame the module sent, or no frame after `error`.
std::vector<CaptureExpectation> frame_or(const std::string &error)
{
    return std::vector<CaptureExpectation>(capture_names().size(),
                                           CaptureExpectation{Kind::any, {}, {error}});
}

// A transaction error is one attempt on the bus; the host's driver retries
// it by itself, a number of times that is the kernel's own (xhci_hcd 5,
// ehci_hcd 32 on Debian 12's).  This burst is far longer than either.
constexpr int TRANSACTION_ERROR_BURST = 100;
constexpr int TRANSACTION_ERRORS_BETWEEN_FRAMES = 10;

GuestRow hostile_row(const std::string &name, uint32_t seed)
{
    ModuleBehaviour hostile;
    hostile.frame_reads = hostile_pieces(seed);
    CaptureExpectation any{Kind::any, {}, {}};
    return {name, hostile, false, std::vector<CaptureExpectation>(capture_names().size(), any),
            0, {}};
}

std::vector<GuestRow> make_rows()
{
    using C = Controller;
    std::vector<GuestRow> rows;
    const std::vector<Bytes> healthy = healthy_frames();
    const std::vector<Bytes> full = first_on_full_packet();
    const std::string timeout = "LIBUSB_ERROR_TIMEOUT", no_device = "LIBUSB_ERROR_NO_DEVICE",
                      io = "LIBUSB_ERROR_IO", pipe = "LIBUSB_ERROR_PIPE";
    const std::vector<C> everywhere = {C::dummy_hcd, C::xhci, C::ehci, C::uhci};
    const std::vector<C> gadget_and_xhci = {C::dummy_hcd, C::xhci};

    rows.push_back({"healthy", streaming(healthy), true, all_stored(healthy), 0, everywhere});

    // A frame that ends on a full packet ends the host's read only with a
    // zero-length packet after it; without one the next frame's bytes come
    // in the same read, and the grabber keeps the first frame of a read.
    rows.push_back({"full_packet_with_zlp", streaming(full), true, all_stored(full), 0,
                    gadget_and_xhci});
    rows.push_back({"full_packet_without_zlp", streaming(full), false,
                    {stored(full[0]), stored(full[2]), stored(full[3]), no_frame({timeout})},
                    0, gadget_and_xhci});

    ModuleBehaviour stall = streaming(healthy);
    stall.commands.push_back({CMD_6F, {CommandOutcome::stall, true, {}}});
    rows.push_back({"stall_on_command", stall, true, all_stored(healthy), COMMAND_ENDPOINT,
                    gadget_and_xhci});

    rows.push_back({"silent", ModuleBehaviour{}, true,
                    std::vector<CaptureExpectation>(healthy.size(), no_frame({timeout})), 0,
                    gadget_and_xhci});

    // Pulled out in the middle of bg2's frame: the read in flight fails with
    // either error, every later one finds no device.
    ModuleBehaviour unplug;
    unplug.frame_reads = {data_read(healthy[0]),
                          data_read(Bytes(healthy[1].begin(), healthy[1].begin() + 10000)),
                          unplug_read()};
    rows.push_back({"unplugged_during_grab", unplug, true,
                    {stored(healthy[0]), no_frame({no_device, io}), no_frame({no_device}),
                     no_frame({no_device})},
                    0, gadget_and_xhci});

    // One transfer longer than the 70000 bytes the first read asks for, in
    // place of bg1's frame: on dummy_hcd an overflow; behind a controller
    // the packet that crosses the read's end is babble, which the kernel
    // reports as the same overflow.
    Scenario overflow = first_capture_from(
        "transfer_past_read_length", {data_read(make_frame({9, 1, 0}, FRAME_READ_LENGTH + 1000))});
    rows.push_back({"transfer_past_read_length", overflow.devices[0].behaviour, true,
                    {no_frame({"LIBUSB_ERROR_OVERFLOW"}), stored(healthy[1]), stored(healthy[2]),
                     stored(healthy[3])},
                    0, gadget_and_xhci});

    rows.push_back(hostile_row("hostile_stream", HOSTILE_SEED));
    rows.back().controllers = gadget_and_xhci;

    // The rows only a host controller behind usbredir can carry: a gadget
    // cannot fail a transaction, nor answer a read after the host gave up.

    // The frame endpoint halts after bg1's frame and stays halted: the run
    // clears 0x03 and 0x82, never 0x81.
    rows.push_back({"frame_endpoint_stalls",
                    with_frames({data_read(healthy[0]), forever(error_read(UrbStatus::stall))}),
                    true,
                    {stored(healthy[0]), no_frame({pipe}), no_frame({pipe}), no_frame({pipe})}, 0,
                    {C::xhci}});

    ModuleBehaviour silent_replies = streaming(healthy);
    silent_replies.default_rule = CommandRule{CommandOutcome::accepted, false, {}};
    rows.push_back({"replies_never_come", silent_replies, true, all_stored(healthy), 0,
                    {C::xhci}});

    ModuleBehaviour never_taken = streaming(healthy);
    never_taken.commands.push_back(
        {capture_script()[0].word, {CommandOutcome::never_answered, true, {}}});
    rows.push_back({"command_never_taken", never_taken, true, all_stored(healthy), 0,
                    {C::xhci}});

    // Transaction errors: whatever the driver's retry count, each grab
    // stores a whole frame the module sent or ends with the read's I/O error.
    std::vector<FrameRead> one_error = {error_read(UrbStatus::io_error)};
    for (const Bytes &frame : healthy)
        one_error.push_back(data_read(frame));
    rows.push_back({"one_transaction_error", with_frames(one_error), true, frame_or(io), 0,
                    {C::xhci}});
    std::vector<FrameRead> burst(TRANSACTION_ERROR_BURST, error_read(UrbStatus::io_error));
    for (const Bytes &frame : healthy)
        burst.push_back(data_read(frame));
    rows.push_back({"transaction_error_burst", with_frames(burst), true, frame_or(io), 0,
                    {C::xhci, C::ehci}});
    // A shorter burst after bg1's frame: the grabs it reaches fail, those
    // after it store the frames that follow.
    std::vector<FrameRead> between = {data_read(healthy[0])};
    between.insert(between.end(), TRANSACTION_ERRORS_BETWEEN_FRAMES,
                   error_read(UrbStatus::io_error));
    for (size_t i = 1; i < healthy.size(); ++i)
        between.push_back(data_read(healthy[i]));
    rows.push_back({"transaction_errors_between_frames", with_frames(between), true, frame_or(io),
                    0, {C::xhci}});

    // bg1's read times out; the module sends its frame later.  Kept, it is
    // what bg2's read gets; answered after the host's cancel, it is lost.
    rows.push_back({"frame_after_time_out_kept",
                    with_frames({timeout_read(), data_read(healthy[0]), data_read(healthy[1]),
                                 data_read(healthy[2])}),
                    true,
                    {no_frame({timeout}), stored(healthy[0]), stored(healthy[1]),
                     stored(healthy[2])},
                    0, {C::xhci}});
    rows.push_back({"frame_after_time_out_lost",
                    with_frames({answered_after_give_up(healthy[0]), data_read(healthy[1]),
                                 data_read(healthy[2]), data_read(healthy[3])}),
                    true,
                    {no_frame({timeout}), stored(healthy[1]), stored(healthy[2]),
                     stored(healthy[3])},
                    0, {C::xhci}});

    // A module that answers every read and never with a frame: each
    // capture gives up after its 5 s, or its last read, given only what is
    // left of the 5 s, times out first.
    std::vector<CaptureExpectation> gives_up(healthy.size(), no_frame({"", timeout}));
    rows.push_back({"endless_zero_length_reads", with_frames({forever(zero_length_read())}), true,
                    gives_up, 0, {C::xhci}});
    rows.push_back({"endless_unsynchronised_bytes",
                    with_frames({forever(data_read(Bytes(1000, 0x5A)))}), true, gives_up, 0,
                    {C::xhci}});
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

std::vector<std::string> rows_on(Controller controller)
{
    std::vector<std::string> names;
    for (const GuestRow &row : guest_rows())
        if (std::find(row.controllers.begin(), row.controllers.end(), controller) !=
            row.controllers.end())
            names.push_back(row.name);
    return names;
}

std::string hostile_seed_row(uint32_t seed)
{
    return HOSTILE_SEED_PREFIX + std::to_string(seed);
}

const GuestRow *find_guest_row(const std::string &name)
{
    for (const GuestRow &row : guest_rows())
        if (row.name == name)
            return &row;
    // The campaign's rows are made when asked for, and kept.
    static std::deque<GuestRow> seeded;
    for (const GuestRow &row : seeded)
        if (row.name == name)
            return &row;
    const size_t prefix = sizeof HOSTILE_SEED_PREFIX - 1;
    if (name.compare(0, prefix, HOSTILE_SEED_PREFIX) != 0 || name.size() == prefix ||
        name.find_first_not_of("0123456789", prefix) != std::string::npos)
        return nullptr;
    seeded.push_back(hostile_row(name, static_cast<uint32_t>(std::stoul(name.substr(prefix)))));
    seeded.back().controllers = {Controller::xhci};
    return &seeded.back();
}

const char *controller_name(Controller controller)
{
    switch (controller) {
    case Controller::dummy_hcd: return "dummy_hcd";
    case Controller::xhci: return "xhci";
    case Controller::ehci: return "ehci";
    case Controller::uhci: return "uhci";
    }
    return "?";
}

std::optional<Controller> controller_named(const std::string &name)
{
    for (Controller controller :
         {Controller::dummy_hcd, Controller::xhci, Controller::ehci, Controller::uhci})
        if (name == controller_name(controller))
            return controller;
    return std::nullopt;
}

}  // namespace real_stack
