// The emulated palm-imaging camera module, independent of how the host reaches
// it.  A scenario says which devices are on the bus and how the module answers:
// per command word, what happens to the OUT transfer and which reply follows on
// 0x82; and a queue of completions for the reads on the frame endpoint 0x81.
//
// ModuleModel plays one device of a scenario: a transport adapter (the usbfs
// emulator under umockdev, or the stand-in libusb DLL for Windows) hands it
// every submitted transfer and gets back how and when it completes.  Other
// models of a device (a recording played back: replay.h) meet the same
// DeviceModel interface.  WireLog
// records what crossed the wire, with monotonic timestamps, for the tests.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace emulated_module {

using Bytes = std::vector<uint8_t>;

// --- the module's side of the protocol ---
constexpr uint16_t MODULE_VID = 0x833C;
constexpr uint16_t MODULE_PID = 0x0001;  // any product id is the module
constexpr uint8_t COMMAND_ENDPOINT = 0x03;
constexpr uint8_t REPLY_ENDPOINT = 0x82;
constexpr uint8_t FRAME_ENDPOINT = 0x81;
constexpr uint32_t MAX_REPLY_LENGTH = 4096;
constexpr uint8_t CONFIGURATION_COUNT = 2;  // values 1 and 2; the tool selects 2, then 1

// The speeds the module can be plugged in at, and the bulk endpoints' packet
// size at each: a transfer that fills its last packet ends a host's read only
// with a zero-length packet after it.
enum class BusSpeed { full, high };
constexpr uint16_t HIGH_SPEED_PACKET_SIZE = 512;
constexpr uint16_t FULL_SPEED_PACKET_SIZE = 64;
constexpr uint16_t bulk_packet_size(BusSpeed speed)
{
    return speed == BusSpeed::high ? HIGH_SPEED_PACKET_SIZE : FULL_SPEED_PACKET_SIZE;
}

// The module's descriptors, as it answers GET_DESCRIPTOR.
// The device descriptor (USB 2.0, 64-byte control endpoint, two
// configurations) with `vid` and `pid`.
Bytes device_descriptor(uint16_t vid = MODULE_VID, uint16_t pid = MODULE_PID);
// Configuration `value` (1 or 2) with all that follows it: interface 0, vendor
// class, with the bulk endpoints 0x81 and 0x82 IN and 0x03 OUT in packets of
// the size for `speed`; bus powered, 100 mA.
Bytes configuration_descriptor(uint8_t value, BusSpeed speed = BusSpeed::high);

// How a transfer ends, as the host controller would report it.
enum class UrbStatus {
    ok,
    stall,      // endpoint halted (-EPIPE, LIBUSB_ERROR_PIPE)
    io_error,   // protocol error on the bus (-EPROTO, LIBUSB_ERROR_IO)
    overflow,   // device sent more than asked for (-EOVERFLOW, LIBUSB_ERROR_OVERFLOW)
    no_device,  // module unplugged (-ESHUTDOWN / ENODEV, LIBUSB_ERROR_NO_DEVICE)
    cancelled,  // discarded by the host, e.g. its time-out fired (-ECONNRESET)
};
const char *status_name(UrbStatus status);

enum class CommandOutcome {
    accepted,        // taken whole, then the reply (if any) is ready on 0x82
    stall,           // the command endpoint halts until the host clears it
    never_answered,  // the OUT transfer never completes
};

struct CommandRule {
    CommandOutcome outcome = CommandOutcome::accepted;
    bool replies = true;  // false: the read on 0x82 never completes
    Bytes reply;          // empty with replies == true: a zero-length reply
};

struct CommandBehaviour {
    uint32_t word = 0;
    CommandRule rule;
};

// One completion of a read on the frame endpoint: one attempt on the bus.
// Where the host's driver retries a failed transaction by itself (xhci_hcd
// and ehci_hcd do, behind usbredir), each retry takes the next entry, so a
// burst of transaction errors is several `error_read(UrbStatus::io_error)`
// entries in a row; the emulated bus has no driver between the tool and the
// module and takes one entry per read.  A stall that stays until the host
// clears the halt is `forever(error_read(UrbStatus::stall))`; a lone
// `error_read(UrbStatus::stall)` stalls one read, and a halt that then lifts
// by itself is the emulated bus's alone (no USB device does that).
struct FrameRead {
    enum class Kind {
        data,             // `bytes` (at most the requested length per read; the rest waits)
        zero_length,      // completes at once with no bytes
        never_completes,  // the host's time-out fires
        error,            // completes with `error`
        unplug,           // the module disappears: this and every later operation fails
        after_give_up,    // `bytes`, answered only once the host has given up on the
                          // read: the read times out and the bytes are lost
    };
    Kind kind = Kind::data;
    Bytes bytes;
    UrbStatus error = UrbStatus::io_error;
    bool forever = false;  // repeat this completion for every later read
};

struct ModuleBehaviour {
    CommandRule default_rule{CommandOutcome::accepted, true, {0x00, 0x00, 0x00, 0x00}};
    std::vector<CommandBehaviour> commands;  // rules for particular words
    std::vector<FrameRead> frame_reads;      // in order; when used up, reads never complete
};

// --- one device of a scenario, as the host sees it ---
struct Completion {
    UrbStatus status = UrbStatus::ok;
    uint32_t actual_length = 0;
    Bytes in_data;  // for IN transfers: the bytes delivered
};

// What a transport adapter (the usbfs emulator under umockdev, or the
// stand-in libusb DLL for Windows) asks of a device: it hands over every
// submitted transfer and gets back how and when it completes.
class DeviceModel {
public:
    virtual ~DeviceModel() = default;
    // A transfer submitted on `endpoint`; for OUT, `out` holds its bytes, for
    // IN, `length` is the number asked for.  Returns the completion, or
    // nothing when the transfer stays pending until the host discards it.
    virtual std::optional<Completion> submit(uint8_t endpoint, const Bytes &out,
                                             uint32_t length) = 0;
    // Returns false once the device is unplugged.
    virtual bool clear_halt(uint8_t endpoint) = 0;
    virtual bool unplugged() const = 0;
};

struct BusDevice {
    uint16_t vid = MODULE_VID;
    uint16_t pid = MODULE_PID;
    bool openable = true;
    ModuleBehaviour behaviour;
    // Another model of the device than the module playing `behaviour` (a
    // recording played back, say): made afresh for each run when set.
    std::function<std::unique_ptr<DeviceModel>()> other_model;
};
// The model that plays `device` in a run.
std::unique_ptr<DeviceModel> make_device_model(const BusDevice &device);

// Devices in the order the host lists them.
struct Scenario {
    std::string name;
    std::vector<BusDevice> devices;
};

// --- building frames and streams ---
struct FrameHeader {
    uint32_t cnt = 1;
    uint8_t type = 0;
    uint16_t avg_hint = 0;
};
constexpr uint32_t FRAME_HEADER_SIZE = 56;
constexpr uint8_t FRAME_SYNC[4] = {0x1B, 0xB1, 0xB1, 0x1B};  // at every frame's start
constexpr size_t FRAME_CNT_OFFSET = 4;                       // little-endian u32
constexpr size_t FRAME_DATA_LEN_OFFSET = 8;                  // little-endian u32
constexpr size_t FRAME_TYPE_OFFSET = 12;                     // u8
constexpr size_t FRAME_AVG_HINT_OFFSET = 28;                 // little-endian u16
constexpr uint32_t MAX_FRAME_DATA_LEN = 50000;  // the largest data_len the host accepts
// A whole frame: the 56-byte header (sync, cnt, data_len, type, avg_hint,
// other header bytes a fixed pattern) and `data_len` data bytes that cycle
// through every byte value, 0x0A, 0x0D and 0x1A included.
Bytes make_frame(const FrameHeader &header, uint32_t data_len);
Bytes make_frame(const FrameHeader &header, uint32_t data_len, uint32_t declared_data_len);
// The header fields of `frame` (bytes it is too short for read as zero).
FrameHeader read_frame_header(const Bytes &frame);
// Reads that deliver `stream` in chunks of the given sizes, the rest in one.
std::vector<FrameRead> split_reads(const Bytes &stream, const std::vector<size_t> &chunk_sizes);
FrameRead data_read(const Bytes &bytes);
FrameRead zero_length_read();
FrameRead timeout_read();
FrameRead error_read(UrbStatus status);
FrameRead unplug_read();
FrameRead answered_after_give_up(const Bytes &bytes);
// `read` repeated for every later read.
FrameRead forever(FrameRead read);
Bytes concat(std::initializer_list<Bytes> parts);

// --- where a host finds a frame in a stream ---
// The module starts a frame only on a 4-byte step of its stream, so a host
// looks for the sync bytes at the start of what it holds and 4, 8, ... bytes
// on, nowhere else, and takes the first it finds.  The frame there is whole
// once its header and its data_len data bytes are in, data_len at most
// MAX_FRAME_DATA_LEN; a header over that limit is never taken.  A host does
// not look past that first sync for another frame.
constexpr size_t FRAME_START_STEP = 4;
struct FrameSpan {
    size_t start = 0;  // its sync bytes
    size_t end = 0;    // one past its last byte
};
// Where the first sync bytes on the 4-byte steps from `from` of `stream` are.
std::optional<size_t> first_sync(const Bytes &stream, size_t from = 0);
// The frame at that sync when it is whole; none when there is no sync on the
// steps or its frame is not whole.
std::optional<FrameSpan> first_whole_frame(const Bytes &stream, size_t from = 0);

// The next completion of `queue` for a read of `length` bytes: a data
// completion gives at most `length` bytes and keeps the rest for the next
// read; an unplugging completion sets `unplugged`.  Nothing when the queue is
// used up or its head never completes.
std::optional<Completion> next_read(std::deque<FrameRead> &queue, uint32_t length,
                                    bool &unplugged);

// The module playing a ModuleBehaviour.
class ModuleModel : public DeviceModel {
public:
    explicit ModuleModel(ModuleBehaviour behaviour);

    std::optional<Completion> submit(uint8_t endpoint, const Bytes &out,
                                     uint32_t length) override;
    bool clear_halt(uint8_t endpoint) override;
    bool unplugged() const override { return unplugged_; }
    // What the module answers the last frame read with once the host has
    // given up on it (the read itself got no completion), for a transport
    // that can put an answer on the bus after the host's cancel.
    std::optional<Completion> answer_after_give_up() const { return late_answer_; }

private:
    std::optional<Completion> command(const Bytes &out);
    std::optional<Completion> reply();
    const CommandRule &rule_for(uint32_t word) const;

    ModuleBehaviour behaviour_;
    std::deque<FrameRead> frame_reads_;
    std::optional<CommandRule> pending_reply_;
    std::optional<Completion> late_answer_;
    bool command_endpoint_halted_ = false;
    bool unplugged_ = false;
};

// --- what crossed the wire ---
enum class WireOp {
    open,               // the host opened the device node
    set_configuration,  // value: the configuration
    claim_interface,    // value: the interface
    release_interface,
    submit,      // endpoint, requested, bytes (OUT)
    complete,    // the host took the completed transfer: status, IN data, actual length
    clear_halt,  // endpoint
};
const char *op_name(WireOp op);

struct WireEvent {
    int64_t at_us = 0;  // monotonic clock, microseconds
    int device = 0;     // index in the scenario's device list
    WireOp op = WireOp::open;
    uint8_t endpoint = 0;
    int value = 0;
    uint32_t requested = 0;
    UrbStatus status = UrbStatus::ok;
    uint32_t actual_length = 0;
    Bytes bytes;
};
// One line of a wire log: the time in milliseconds, the device, the operation,
// its fields and at most 16 of its bytes (" ..." when there are more).
std::string describe(const WireEvent &event);
// Reads back a line that describe() wrote (a wire log a process of its own
// wrote, the stand-in libusb's say).  Bytes past the 16 shown are not in the
// line and so not in `event`.  False when the line is not one of describe()'s.
bool parse_wire_line(const std::string &line, WireEvent &event);
// The bytes in hex, each preceded by `separator` ("" gives "1bb1b11b").
std::string hex(const Bytes &bytes, const char *separator = "");

// One transfer from submission to completion (or to the end of the run).
struct Transfer {
    int device = 0;  // index in the scenario's device list
    uint8_t endpoint = 0;
    uint32_t requested = 0;
    Bytes out;
    bool completed = false;
    UrbStatus status = UrbStatus::ok;
    uint32_t actual_length = 0;
    Bytes in;
    int64_t submitted_us = 0;
    int64_t completed_us = 0;
};

int64_t monotonic_us();

class WireLog {
public:
    void record(WireEvent event);  // stamps the time when at_us is 0
    std::vector<WireEvent> events() const;
    // The transfers in order of submission; the adapter pairs each completion
    // with its submission through `urb_id`.
    void record_submit(int device, uint64_t urb_id, uint8_t endpoint, uint32_t requested,
                       const Bytes &out, int64_t at_us = 0);
    void record_completion(int device, uint64_t urb_id, const Completion &completion);
    std::vector<Transfer> transfers() const;
    std::string dump() const;

private:
    mutable std::mutex mutex_;
    std::vector<WireEvent> events_;
    std::vector<std::pair<uint64_t, size_t>> open_urbs_;  // urb id -> index in transfers_
    std::vector<Transfer> transfers_;
};

}  // namespace emulated_module
