// Reading and writing USB recordings (see usb_recording.h).
//
// Two record layouts carry USB traffic in pcap files:
//
// usbmon (Linux).  One record per event of an URB: 'S' when it is submitted,
// 'C' when it completes, 'E' when its submission failed.  A fixed header (48
// bytes for link type 189, 64 for 220) is followed by the captured data: OUT
// data in the 'S' record, IN data in the 'C' record.  The header's fields are
// in the byte order of the host that captured; libpcap swaps them into this
// host's order when it reads a file of the other byte order, and pcap_dump
// writes a file header in this host's order, so here they are read and written
// in host order.
//
// USBPcap (Windows).  One record per pass of an IRP through the filter: on its
// way down to the host controller (info bit 0 clear: the submission) and on
// its way back (bit 0 set: the completion).  A 27-byte little-endian header
// (28 for control transfers, which add the stage) is followed by the data: a
// bulk OUT's in the submission, an IN's in the completion.  An IN submission
// carries no data, and so nothing records how many bytes it asked for.  A
// control transfer is a setup-stage record (the 8 setup bytes), perhaps a
// data-stage record, and a complete-stage record (IN data, if any).  WinUSB
// clears a halted endpoint with a pipe request (URB_FUNCTION_SYNC_RESET_PIPE
// and friends) that USBPcap records as "IRP info" with the endpoint; here it
// becomes the CLEAR_FEATURE(ENDPOINT_HALT) control transfer that libusb sends
// on Linux, so both formats describe the same operation.
#include "usb_recording.h"

#include <pcap/pcap.h>
#include <pcap/usb.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <set>
#include <tuple>
#include <fcntl.h>
#include <unistd.h>

namespace emulated_module {

namespace {

// --- byte order ---

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr bool host_is_big_endian = true;
#else
// Without the compiler's byte-order macro, or on a little-endian host, the host counts as
// little-endian, so get_host and put_host then read and write the least significant byte first.
constexpr bool host_is_big_endian = false;
#endif

// Reads `size` bytes (at most 8) least significant first by walking from the last byte down and
// shifting each one in, so bytes 0x34 0x12 with size 2 give 0x1234.
uint64_t get_le(const uint8_t *p, size_t size)
{
    uint64_t value = 0;
    for (size_t i = size; i-- > 0;)
        value = value << 8 | p[i];
    return value;
}

// Reads in this host's byte order, the order libpcap hands usbmon header fields over in. On a
// big-endian host the first byte is the most significant.
uint64_t get_host(const uint8_t *p, size_t size)
{
    if (!host_is_big_endian)
        return get_le(p, size);
    uint64_t value = 0;
    for (size_t i = 0; i < size; ++i)
        value = value << 8 | p[i];
    return value;
}

// Writes the low `size` bytes of `value` at `at`, least significant first. Nothing here grows
// `bytes`, so the caller sizes it beforehand.
void put_le(Bytes &bytes, size_t at, uint64_t value, size_t size)
{
    for (size_t i = 0; i < size; ++i)
        bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Mirrors get_host. On a big-endian host byte i takes shift 8*(size-1-i), so 0x1234 in 2 bytes
// goes out as 0x12 0x34. Otherwise it writes as put_le does.
void put_host(Bytes &bytes, size_t at, uint64_t value, size_t size)
{
    for (size_t i = 0; i < size; ++i) {
        size_t shift = host_is_big_endian ? 8 * (size - 1 - i) : 8 * i;
        bytes[at + i] = static_cast<uint8_t>(value >> shift);
    }
}

// --- the USB side ---

constexpr uint8_t ENDPOINT_IN = 0x80;  // direction bit of an endpoint address and bmRequestType
constexpr uint8_t REQUEST_TYPE_DEVICE_IN = 0x80;      // standard, device, device-to-host
constexpr uint8_t REQUEST_TYPE_DEVICE_OUT = 0x00;     // standard, device, host-to-device
constexpr uint8_t REQUEST_TYPE_ENDPOINT_OUT = 0x02;   // standard, endpoint, host-to-device
constexpr size_t SETUP_SIZE = 8;
// A device descriptor answer must hold at least this many bytes before finish takes its vendor and
// product ids from it.
constexpr size_t DEVICE_DESCRIPTOR_IDS_END = 12;  // idVendor at 8, idProduct at 10

// Takes the direction from the top bit of the endpoint field. control_operation stores the
// bmRequestType direction bit there, so this also works for control operations.
bool is_in(const UsbOperation &op) { return (op.endpoint & ENDPOINT_IN) != 0; }

// Reads a 16-bit setup field, which USB keeps little-endian on any host: wValue at 2, wIndex at 4
// and wLength at 6.
uint16_t setup_word(const uint8_t *setup, size_t at) { return static_cast<uint16_t>(get_le(setup + at, 2)); }

// Builds a completed control operation from the fields of a setup packet. The endpoint keeps only
// the direction bit of request_type, so an IN request gets 0x80 and an OUT request gets 0.
// `requested` is wLength.
UsbOperation control_operation(uint8_t request_type, uint8_t request, uint16_t value,
                               uint16_t index, uint16_t length)
{
    UsbOperation op;
    op.type = UsbTransferType::control;
    op.endpoint = request_type & ENDPOINT_IN;
    op.has_setup = true;
    const uint8_t setup[SETUP_SIZE] = {request_type,
                                       request,
                                       static_cast<uint8_t>(value),
                                       static_cast<uint8_t>(value >> 8),
                                       static_cast<uint8_t>(index),
                                       static_cast<uint8_t>(index >> 8),
                                       static_cast<uint8_t>(length),
                                       static_cast<uint8_t>(length >> 8)};
    std::copy(setup, setup + SETUP_SIZE, op.setup);
    op.requested = length;
    // Marked completed so that the writers emit its completion record too. usbpcap_clear_halt
    // clears this again when it builds one from a submission record.
    op.completed = true;
    return op;
}

// pcapng time stamps can be far beyond what microseconds in 64 bits hold; the
// arithmetic wraps instead of overflowing.
int64_t microseconds(const timeval &ts)
{
    uint64_t us = static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_usec);
    return static_cast<int64_t>(us);
}

timeval to_timeval(int64_t us)
{
    // Division truncates toward zero, so a negative time leaves a negative remainder. The step
    // below borrows a second to keep tv_usec in [0, 1000000): -1 µs becomes -1 s and 999999 µs.
    int64_t seconds = us / 1000000, rest = us % 1000000;
    if (rest < 0) {
        rest += 1000000;
        --seconds;
    }
    timeval ts{};
    ts.tv_sec = static_cast<decltype(ts.tv_sec)>(seconds);
    ts.tv_usec = static_cast<decltype(ts.tv_usec)>(rest);
    return ts;
}

// --- usbmon ---

namespace usbmon {

// Event types and transfer types are libpcap's URB_SUBMIT, URB_COMPLETE,
// URB_ERROR and URB_ISOCHRONOUS ... URB_BULK (pcap/usb.h).
constexpr size_t HEADER_SIZE = sizeof(pcap_usb_header);
constexpr size_t MMAPPED_HEADER_SIZE = sizeof(pcap_usb_header_mmapped);
// The offsets below, and the 48/64 split that read_records passes on, depend on libpcap's structs
// having exactly these sizes. Any other layout stops the build.
static_assert(HEADER_SIZE == 48 && MMAPPED_HEADER_SIZE == 64, "usbmon header sizes");
// The size of one isochronous descriptor. In the 64-byte layout, `ndesc` of these sit between the
// header and the data.
constexpr size_t ISO_DESCRIPTOR_SIZE = sizeof(usb_isodesc);

// Field offsets; the 48-byte header is the first 48 bytes of the 64-byte one.
constexpr size_t ID = offsetof(pcap_usb_header_mmapped, id);
constexpr size_t EVENT = offsetof(pcap_usb_header_mmapped, event_type);
constexpr size_t TRANSFER = offsetof(pcap_usb_header_mmapped, transfer_type);
constexpr size_t ENDPOINT = offsetof(pcap_usb_header_mmapped, endpoint_number);
constexpr size_t DEVICE = offsetof(pcap_usb_header_mmapped, device_address);
constexpr size_t BUS = offsetof(pcap_usb_header_mmapped, bus_id);
constexpr size_t FLAG_SETUP = offsetof(pcap_usb_header_mmapped, setup_flag);
constexpr size_t FLAG_DATA = offsetof(pcap_usb_header_mmapped, data_flag);
constexpr size_t TS_SEC = offsetof(pcap_usb_header_mmapped, ts_sec);
constexpr size_t TS_USEC = offsetof(pcap_usb_header_mmapped, ts_usec);
constexpr size_t STATUS = offsetof(pcap_usb_header_mmapped, status);
constexpr size_t URB_LEN = offsetof(pcap_usb_header_mmapped, urb_len);
constexpr size_t DATA_LEN = offsetof(pcap_usb_header_mmapped, data_len);
constexpr size_t SETUP = offsetof(pcap_usb_header_mmapped, s);
constexpr size_t XFER_FLAGS = offsetof(pcap_usb_header_mmapped, xfer_flags);
constexpr size_t NDESC = offsetof(pcap_usb_header_mmapped, ndesc);
// SETUP is taken from the mmapped struct but is also used for 48-byte records. This assertion
// holds both layouts to the same setup offset.
static_assert(offsetof(pcap_usb_header, setup) == SETUP, "usbmon layouts agree");

constexpr char FLAG_PRESENT = 0;       // setup / data follow the header
constexpr char FLAG_NO_SETUP = '-';    // not a control submission
constexpr char FLAG_IN_SUBMIT = '<';   // an IN submission has no data yet
constexpr char FLAG_OUT_COMPLETE = '>';  // an OUT completion has no data
constexpr uint32_t URB_DIR_IN = 0x0200;  // the kernel's transfer flag for IN URBs

// Linux errno values as usbmon records them (negated), whatever this host's
// <cerrno> says.
constexpr int32_t LINUX_ENOENT = 2, LINUX_ENODEV = 19, LINUX_EPIPE = 32, LINUX_EPROTO = 71,
                  LINUX_EOVERFLOW = 75, LINUX_ECONNRESET = 104, LINUX_ESHUTDOWN = 108,
                  LINUX_EINPROGRESS = 115, LINUX_EREMOTEIO = 121;

// Maps a usbmon status (a negated Linux errno) to UrbStatus; any value not listed, positive ones
// included, becomes io_error. errno_from_status reverses this only in part: EREMOTEIO reads as ok
// and writes back as 0, ENODEV reads as no_device and writes back as ESHUTDOWN, and ENOENT writes
// back as ECONNRESET.
UrbStatus status_from_errno(int32_t status)
{
    switch (status) {
    case 0: return UrbStatus::ok;
    case -LINUX_EREMOTEIO: return UrbStatus::ok;  // a short packet where none was wanted: data is good
    case -LINUX_EPIPE: return UrbStatus::stall;
    case -LINUX_EOVERFLOW: return UrbStatus::overflow;
    case -LINUX_ENODEV:
    case -LINUX_ESHUTDOWN: return UrbStatus::no_device;
    case -LINUX_ENOENT:                                // unlinked synchronously
    case -LINUX_ECONNRESET: return UrbStatus::cancelled;  // unlinked asynchronously
    default: return UrbStatus::io_error;  // EPROTO, EILSEQ, ETIME, EIO, ENOSR, ...
    }
}

// Used when usbmon records are written and by linux_urb_status. io_error goes out as EPROTO, which
// reads back as io_error through the default case.
int32_t errno_from_status(UrbStatus status)
{
    switch (status) {
    case UrbStatus::ok: return 0;
    case UrbStatus::stall: return -LINUX_EPIPE;
    case UrbStatus::io_error: return -LINUX_EPROTO;
    case UrbStatus::overflow: return -LINUX_EOVERFLOW;
    case UrbStatus::no_device: return -LINUX_ESHUTDOWN;
    case UrbStatus::cancelled: return -LINUX_ECONNRESET;
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer.
    return -LINUX_EPROTO;
}

}  // namespace usbmon

// --- USBPcap ---

namespace usbpcap {

// USBPCAP_BUFFER_PACKET_HEADER, packed, little-endian: offsets and sizes.
constexpr size_t HEADER_LEN = 0;   // u16: header length, the control stage included
constexpr size_t IRP_ID = 2;       // u64
constexpr size_t STATUS = 10;      // u32 USBD_STATUS
constexpr size_t FUNCTION = 14;    // u16 URB function
constexpr size_t INFO = 16;        // u8
constexpr size_t BUS = 17;         // u16
constexpr size_t DEVICE = 19;      // u16
constexpr size_t ENDPOINT = 21;    // u8, with the direction bit
constexpr size_t TRANSFER = 22;    // u8
constexpr size_t DATA_LENGTH = 23; // u32
// The fixed fields end at 23 + 4 = 27 bytes. A control record adds the one-byte stage at 27,
// making 28.
constexpr size_t HEADER_SIZE = 27;
constexpr size_t STAGE = 27;       // u8, control transfers only
constexpr size_t CONTROL_HEADER_SIZE = 28;

constexpr uint8_t INFO_PDO_TO_FDO = 0x01;  // set on the way back: the completion

// Transfer types 0 to 3 (isochronous, interrupt, control, bulk) are usbmon's
// and UsbTransferType's; above them, records that are no transfer.
constexpr uint8_t TRANSFER_CONTROL = 2, TRANSFER_BULK = 3, TRANSFER_IRP_INFO = 0xFE;

// Stage byte values. The reader treats status and complete alike as the end of a control transfer,
// and the writer emits only setup, data and complete stages.
constexpr uint8_t STAGE_SETUP = 0, STAGE_DATA = 1, STAGE_STATUS = 2, STAGE_COMPLETE = 3;

namespace urb_function {
constexpr uint16_t CONTROL_TRANSFER = 0x0008;
constexpr uint16_t BULK_OR_INTERRUPT_TRANSFER = 0x0009;
// is_clear_halt_function turns each of these three pipe requests into
// CLEAR_FEATURE(ENDPOINT_HALT). add_usbpcap_clear_halt always writes this first one.
constexpr uint16_t SYNC_RESET_PIPE_AND_CLEAR_STALL = 0x001E;
constexpr uint16_t SYNC_RESET_PIPE = 0x0030;
constexpr uint16_t SYNC_CLEAR_STALL = 0x0031;
}  // namespace urb_function

namespace usbd_status {
constexpr uint32_t SUCCESS = 0x00000000;
constexpr uint32_t STALL_PID = 0xC0000004;
constexpr uint32_t DATA_OVERRUN = 0xC0000008;
constexpr uint32_t DATA_UNDERRUN = 0xC0000009;
constexpr uint32_t BUFFER_OVERRUN = 0xC000000C;
constexpr uint32_t XACT_ERROR = 0xC0000011;
constexpr uint32_t BABBLE_DETECTED = 0xC0000012;
constexpr uint32_t ENDPOINT_HALTED = 0xC0000030;
constexpr uint32_t DEVICE_GONE = 0xC0007000;
constexpr uint32_t CANCELED = 0xC0010000;
}  // namespace usbd_status

// Several USBD codes fold into one UrbStatus, so usbd_from_status cannot restore the code that was
// read. BUFFER_OVERRUN comes back as DATA_OVERRUN, ENDPOINT_HALTED as STALL_PID and DATA_UNDERRUN
// as SUCCESS. Unknown codes read as io_error.
UrbStatus status_from_usbd(uint32_t status)
{
    using namespace usbd_status;
    switch (status) {
    case SUCCESS:
    case DATA_UNDERRUN: return UrbStatus::ok;  // a short transfer: the data received is good
    case STALL_PID:
    case ENDPOINT_HALTED: return UrbStatus::stall;
    case DATA_OVERRUN:
    case BUFFER_OVERRUN:
    case BABBLE_DETECTED: return UrbStatus::overflow;
    case DEVICE_GONE: return UrbStatus::no_device;
    case CANCELED: return UrbStatus::cancelled;
    default: return UrbStatus::io_error;
    }
}

// Each UrbStatus survives a write and a read through status_from_usbd. XACT_ERROR is not listed
// there, so it falls through the default case back to io_error.
uint32_t usbd_from_status(UrbStatus status)
{
    using namespace usbd_status;
    switch (status) {
    case UrbStatus::ok: return SUCCESS;
    case UrbStatus::stall: return STALL_PID;
    case UrbStatus::io_error: return XACT_ERROR;
    case UrbStatus::overflow: return DATA_OVERRUN;
    case UrbStatus::no_device: return DEVICE_GONE;
    case UrbStatus::cancelled: return CANCELED;
    }
    // Reached only for a value outside the enumerators.
    return XACT_ERROR;
}

// Any of the three sync pipe requests counts as a clear halt, whatever the record's transfer byte
// says. Reader::usbpcap tests for this before it looks at the transfer type.
bool is_clear_halt_function(uint16_t function)
{
    using namespace urb_function;
    return function == SYNC_RESET_PIPE_AND_CLEAR_STALL || function == SYNC_RESET_PIPE ||
           function == SYNC_CLEAR_STALL;
}

}  // namespace usbpcap

// Masking to the low two bits always yields one of the four transfer types. Codes 0 to 3 mean the
// same type in usbmon and USBPcap.
UsbTransferType transfer_type(uint8_t code)
{
    return static_cast<UsbTransferType>(code & 3);  // the same codes in both formats
}

// --- reading ---

// One pcap record.
struct Record {
    size_t number = 0;  // from 1, for messages
    int64_t at_us = 0;
    // Points into libpcap's buffer, which is valid only until the next pcap_next_ex. The reader
    // copies out the data and setup bytes it keeps.
    const uint8_t *bytes = nullptr;
    // The captured length, which can be less than the length on the wire. Every read from `bytes`
    // is bounded by it.
    size_t size = 0;  // caplen
};

// Turns records, one at a time in file order, into the recording's operations. It pairs each
// completion with its submission by URB or IRP id through `outstanding_`. finish runs once after
// the last record to list the devices.
class Reader {
public:
    // Keeps references to both arguments, so the name and the recording must outlive the reader.
    Reader(const std::string &name, Recording &recording) : name_(name), recording_(recording) {}

    bool usbmon(const Record &record, size_t header_size, std::string &error);
    bool usbpcap(const Record &record, std::string &error);
    void finish();

private:
    std::string record_error(const Record &record, const std::string &what) const
    {
        return name_ + ": record " + std::to_string(record.number) + " " + what;
    }
    UsbOperation &submit(uint64_t id, int64_t at_us);
    UsbOperation *outstanding(uint64_t id);
    UsbOperation &completion(uint64_t id, int64_t at_us);
    void usbpcap_control(const Record &record, const uint8_t *data, size_t data_size,
                         UsbOperation base);
    void usbpcap_clear_halt(const Record &record, UsbOperation base);
    void usbpcap_bulk(const Record &record, const uint8_t *data, size_t data_size,
                      uint32_t data_length, UsbOperation base);

    const std::string &name_;
    Recording &recording_;
    // Holds indices rather than pointers, because operations grows and may move its elements. An
    // id leaves the map when its completion is matched.
    std::map<uint64_t, size_t> outstanding_;  // URB / IRP id -> index in operations
};

// Appends an operation for `id` with both times set to `at_us`, and makes it the outstanding one
// for that id. A later completion overwrites completed_us. The returned reference lasts only until
// the next append to operations.
UsbOperation &Reader::submit(uint64_t id, int64_t at_us)
{
    // An id still outstanding was reused: the earlier transfer never completed
    // within the recording and stays incomplete.
    recording_.operations.emplace_back();
    UsbOperation &op = recording_.operations.back();
    op.id = id;
    op.submitted_us = op.completed_us = at_us;
    outstanding_[id] = recording_.operations.size() - 1;
    return op;
}

// Null when no submission for `id` is waiting. Like submit's reference, the pointer lasts only
// until operations next grows.
UsbOperation *Reader::outstanding(uint64_t id)
{
    auto found = outstanding_.find(id);
    return found == outstanding_.end() ? nullptr : &recording_.operations[found->second];
}

// The operation a completion belongs to.  A completion whose submission came
// before the recording started becomes an operation of its own, submitted
// when it completed, with nothing known of what it asked for.
UsbOperation &Reader::completion(uint64_t id, int64_t at_us)
{
    UsbOperation *op = outstanding(id);
    if (!op) {
        // submit appends, so `op` now points at the new last element. requested_known false marks
        // the asked-for length as unknown.
        op = &submit(id, at_us);
        op->requested_known = false;
    }
    // The id is removed before returning, so a second completion with the same id finds nothing
    // outstanding and becomes an operation of its own.
    outstanding_.erase(id);
    op->completed = true;
    op->completed_us = at_us;
    return *op;
}

// Decodes one usbmon record in the 48- or 64-byte layout. A submission starts an operation and
// keeps OUT data; a completion or error event finishes the matching operation and keeps IN data.
// The only failure is a record shorter than the header; unknown event types are skipped.
bool Reader::usbmon(const Record &record, size_t header_size, std::string &error)
{
    using namespace usbmon;
    if (record.size < header_size) {
        error = record_error(record, "is " + std::to_string(record.size) +
                                         " bytes, shorter than the " +
                                         std::to_string(header_size) + "-byte usbmon header");
        return false;
    }
    const uint8_t *h = record.bytes;
    size_t data_at = header_size;
    // In the mmapped layout, isochronous data follows the descriptors, so with ndesc 2 the data
    // starts at 64 + 2 * ISO_DESCRIPTOR_SIZE.
    if (header_size == MMAPPED_HEADER_SIZE && (h[TRANSFER] & 3) == URB_ISOCHRONOUS)
        data_at += ISO_DESCRIPTOR_SIZE * get_host(h + NDESC, 4);
    // Both clamps keep a large descriptor count or data_len from reading past the record: data is
    // what is both declared and captured. A 100-byte mmapped record declaring 200 bytes yields 36.
    data_at = std::min(data_at, record.size);
    size_t data_size = std::min<uint64_t>(get_host(h + DATA_LEN, 4), record.size - data_at);
    Bytes data(h + data_at, h + data_at + data_size);
    uint64_t id = get_host(h + ID, 8);
    // urb_len is the asked-for length on a submission and the actual length on a completion.
    uint32_t urb_len = static_cast<uint32_t>(get_host(h + URB_LEN, 4));
    int32_t status = static_cast<int32_t>(get_host(h + STATUS, 4));

    switch (h[EVENT]) {
    case URB_SUBMIT: {
        UsbOperation &op = submit(id, record.at_us);
        op.bus = static_cast<uint16_t>(get_host(h + BUS, 2));
        op.address = h[DEVICE];
        op.endpoint = h[ENDPOINT];
        op.type = transfer_type(h[TRANSFER]);
        // Setup bytes are kept only for a control submission whose setup flag is 0. Otherwise
        // has_setup stays false and the header's setup bytes are ignored.
        op.has_setup = op.type == UsbTransferType::control && h[FLAG_SETUP] == FLAG_PRESENT;
        if (op.has_setup)
            std::copy(h + SETUP, h + SETUP + SETUP_SIZE, op.setup);
        op.requested = urb_len;
        // An IN submission's data is not kept, because an IN transfer's data arrives with its
        // completion.
        if (!is_in(op))
            op.out = std::move(data);
        break;
    }
    case URB_COMPLETE:
    case URB_ERROR: {
        // This is asked before completion() runs, because that call would create the operation and
        // drop the id. A completion with no matching submission takes its addressing from this
        // record instead.
        bool known = outstanding(id) != nullptr;
        UsbOperation &op = completion(id, record.at_us);
        if (!known) {
            op.bus = static_cast<uint16_t>(get_host(h + BUS, 2));
            op.address = h[DEVICE];
            op.endpoint = h[ENDPOINT];
            op.type = transfer_type(h[TRANSFER]);
        }
        op.status = status_from_errno(status);
        // An error event is a failed submission and completes with no bytes. A completion's
        // urb_len is its actual length.
        op.actual_length = h[EVENT] == URB_ERROR ? 0 : urb_len;
        if (is_in(op))
            op.in = std::move(data);
        break;
    }
    default:
        break;  // not an event of an URB: nothing to take from it
    }
    return true;
}

// Decodes one USBPcap record. It checks the declared header length against the record and against
// what the transfer type needs, gathers the fields all kinds share into `base`, then passes on to
// the clear-halt, control or bulk path. A control record declaring 27 header bytes fails, since it
// needs 28.
bool Reader::usbpcap(const Record &record, std::string &error)
{
    using namespace usbpcap;
    const uint8_t *h = record.bytes;
    if (record.size < HEADER_SIZE) {
        error = record_error(record, "is " + std::to_string(record.size) +
                                         " bytes, shorter than the 27-byte USBPcap header");
        return false;
    }
    // The header's own length, not the fixed size, says where the data starts, so any bytes it
    // declares beyond the known fields are skipped.
    size_t header_len = get_le(h + HEADER_LEN, 2);
    size_t needed = h[TRANSFER] == TRANSFER_CONTROL ? CONTROL_HEADER_SIZE : HEADER_SIZE;
    if (header_len < needed || header_len > record.size) {
        error = record_error(record, "has a USBPcap header length of " +
                                         std::to_string(header_len) + " bytes, but the record is " +
                                         std::to_string(record.size) + " bytes and the header needs " +
                                         std::to_string(needed));
        return false;
    }
    uint32_t data_length = static_cast<uint32_t>(get_le(h + DATA_LENGTH, 4));
    // The declared data length is clamped to what was captured after the header. The unclamped
    // data_length still goes to usbpcap_bulk, since an OUT completion's length is carried without
    // bytes.
    size_t data_size = std::min<size_t>(data_length, record.size - header_len);

    UsbOperation base;
    base.id = get_le(h + IRP_ID, 8);
    base.bus = static_cast<uint16_t>(get_le(h + BUS, 2));
    base.address = static_cast<uint16_t>(get_le(h + DEVICE, 2));
    base.endpoint = h[ENDPOINT];
    // The status is read from every record, but only completions use it.
    base.status = status_from_usbd(static_cast<uint32_t>(get_le(h + STATUS, 4)));

    if (is_clear_halt_function(static_cast<uint16_t>(get_le(h + FUNCTION, 2))))
        usbpcap_clear_halt(record, base);
    else if (h[TRANSFER] == TRANSFER_CONTROL)
        usbpcap_control(record, h + header_len, data_size, base);
    else if (h[TRANSFER] <= TRANSFER_BULK)
        usbpcap_bulk(record, h + header_len, data_size, data_length, base);
    // Other IRP info (SELECT_CONFIGURATION, ABORT_PIPE, ...) records no transfer.
    return true;
}

// A pipe request becomes a CLEAR_FEATURE(ENDPOINT_HALT) control operation on base.endpoint. A
// submission record starts it incomplete. A completion with no submission waiting first starts one
// at the same time; either way, the completion then finishes it with the record's status.
void Reader::usbpcap_clear_halt(const Record &record, UsbOperation base)
{
    bool completes = record.bytes[usbpcap::INFO] & usbpcap::INFO_PDO_TO_FDO;
    if (!completes || !outstanding(base.id)) {
        UsbOperation &op = submit(base.id, record.at_us);
        // The time is saved because the assignment below replaces the whole operation, id and
        // times included.
        int64_t at = op.submitted_us;
        op = clear_halt_operation(base.endpoint);
        op.id = base.id;
        op.submitted_us = op.completed_us = at;
        op.bus = base.bus;
        op.address = base.address;
        // clear_halt_operation returns a completed operation, so this resets it; it stays
        // incomplete until its completion record arrives.
        op.completed = false;
    }
    if (completes)
        completion(base.id, record.at_us).status = base.status;
}

// Assembles a control transfer from its stage records. A setup submission starts it, a data
// submission holds OUT data, a data completion adds IN data, and a status or complete completion
// finishes it. For an id with no setup seen, only the finishing record counts, and it becomes an
// operation of its own.
void Reader::usbpcap_control(const Record &record, const uint8_t *data, size_t data_size,
                             UsbOperation base)
{
    using namespace usbpcap;
    bool completes = record.bytes[INFO] & INFO_PDO_TO_FDO;
    uint8_t stage = record.bytes[STAGE];
    if (stage == STAGE_SETUP && !completes) {
        UsbOperation &op = submit(base.id, record.at_us);
        op.bus = base.bus;
        op.address = base.address;
        op.type = UsbTransferType::control;
        // A setup record with fewer than 8 bytes leaves the setup unknown. The direction then
        // comes from the record's endpoint byte.
        op.has_setup = data_size >= SETUP_SIZE;
        if (op.has_setup) {
            std::copy(data, data + SETUP_SIZE, op.setup);
            // wLength is what the transfer asks for, and bmRequestType's top bit gives its
            // direction, so a GET_DESCRIPTOR with REQUEST_TYPE_DEVICE_IN is IN.
            op.requested = setup_word(op.setup, 6);
            op.endpoint = op.setup[0] & ENDPOINT_IN;
        } else {
            op.endpoint = base.endpoint;
        }
        return;
    }
    UsbOperation *op = outstanding(base.id);
    if (!completes) {
        // Uses assign, not insert, so a second OUT data stage replaces the first.
        if (op && stage == STAGE_DATA)
            op->out.assign(data, data + data_size);
        return;
    }
    if (stage == STAGE_DATA) {  // the device's data; a status stage ends the transfer
        // Data-stage completions append, so IN data split over several records joins in order. The
        // complete stage may add more below.
        if (op && is_in(*op))
            op->in.insert(op->in.end(), data, data + data_size);
        return;
    }
    if (stage != STAGE_STATUS && stage != STAGE_COMPLETE)
        return;  // no stage of a control transfer
    UsbOperation &done = completion(base.id, record.at_us);
    // No setup submission was seen, so the setup bytes stay unknown and the record's endpoint byte
    // gives the direction.
    if (!op) {
        done.bus = base.bus;
        done.address = base.address;
        done.type = UsbTransferType::control;
        done.endpoint = base.endpoint;
    }
    if (is_in(done))
        done.in.insert(done.in.end(), data, data + data_size);
    done.status = base.status;
    // For IN, the actual length is the number of IN bytes gathered. For OUT, it is the bytes sent,
    // or 0 when the transfer failed: a 4-byte OUT that completes ok gives 4.
    done.actual_length = is_in(done) ? static_cast<uint32_t>(done.in.size())
                         : done.status == UrbStatus::ok ? static_cast<uint32_t>(done.out.size())
                                                        : 0;
}

// A bulk or interrupt (or isochronous) transfer.  The OUT completion carries
// no data; its length, when recorded, is what was sent.
void Reader::usbpcap_bulk(const Record &record, const uint8_t *data, size_t data_size,
                          uint32_t data_length, UsbOperation base)
{
    using namespace usbpcap;
    uint8_t transfer = record.bytes[TRANSFER];
    // Info bit 0 clear marks the submission, on its way down.
    if (!(record.bytes[INFO] & INFO_PDO_TO_FDO)) {
        UsbOperation &op = submit(base.id, record.at_us);
        op.bus = base.bus;
        op.address = base.address;
        op.endpoint = base.endpoint;
        op.type = transfer_type(transfer);
        if (is_in(op)) {
            // USBPcap records no length for an IN submission, so requested keeps its default and
            // is marked unknown.
            op.requested_known = false;
        } else {
            op.requested = data_length;
            // An OUT submission carries its data, and its declared length is taken as the length
            // asked for.
            op.out.assign(data, data + data_size);
        }
        return;
    }
    // As in Reader::usbmon, this is asked before completion() removes the id, so an unmatched
    // completion takes its addressing from this record.
    bool known = outstanding(base.id) != nullptr;
    UsbOperation &op = completion(base.id, record.at_us);
    if (!known) {
        op.bus = base.bus;
        op.address = base.address;
        op.endpoint = base.endpoint;
        op.type = transfer_type(transfer);
    }
    op.status = base.status;
    if (is_in(op)) {
        op.in.assign(data, data + data_size);
        // An IN completion's declared length counts the bytes, even when fewer were captured and
        // kept in `in`.
        op.actual_length = data_length;
    } else {
        // An OUT completion's nonzero length is what was sent. A zero length reads as everything
        // asked for when the status is ok, and as nothing otherwise: 512 asked, ok, length 0 gives
        // 512.
        op.actual_length = data_length != 0 ? data_length
                           : op.status == UrbStatus::ok ? op.requested
                                                        : 0;
    }
}

// Matches a successful GET_DESCRIPTOR(DEVICE) whose answer holds at least 12 bytes, enough for
// idVendor and idProduct. setup[3] is the descriptor type, the high byte of wValue.
bool is_device_descriptor_read(const UsbOperation &op)
{
    return op.type == UsbTransferType::control && op.has_setup && op.completed &&
           op.status == UrbStatus::ok && op.setup[0] == REQUEST_TYPE_DEVICE_IN &&
           op.setup[1] == REQUEST_GET_DESCRIPTOR && op.setup[3] == DESCRIPTOR_DEVICE &&
           op.in.size() >= DEVICE_DESCRIPTOR_IDS_END;
}

// Lists each distinct device that answered a device descriptor read, in the order of its first
// such read. The key is bus, address, vid and pid, so one address that reports two pairs of ids is
// listed twice.
void Reader::finish()
{
    std::set<std::tuple<uint16_t, uint16_t, uint16_t, uint16_t>> seen;
    for (const UsbOperation &op : recording_.operations) {
        if (!is_device_descriptor_read(op))
            continue;
        // idVendor and idProduct are little-endian words at bytes 8 and 10 of the descriptor.
        RecordedDevice device{op.bus, op.address, static_cast<uint16_t>(get_le(&op.in[8], 2)),
                              static_cast<uint16_t>(get_le(&op.in[10], 2))};
        if (seen.insert({device.bus, device.address, device.vid, device.pid}).second)
            recording_.devices.push_back(device);
    }
}

// Only the three USB link types are accepted; any other makes read_records fail.
bool format_of_link_type(int link_type, RecordingFormat &format)
{
    switch (link_type) {
    case LINKTYPE_USB_LINUX: format = RecordingFormat::usbmon; return true;
    case LINKTYPE_USB_LINUX_MMAPPED: format = RecordingFormat::usbmon_mmapped; return true;
    case LINKTYPE_USBPCAP: format = RecordingFormat::usbpcap; return true;
    default: return false;
    }
}

// pcap_datalink_val_to_name returns null for an unknown type, which leaves the bare number in the
// message.
std::string link_type_text(int link_type)
{
    std::string text = "link type " + std::to_string(link_type);
    if (const char *name = pcap_datalink_val_to_name(link_type))
        text += std::string(" (") + name + ")";
    return text;
}

// Picks the format from the link type, then feeds every record to the Reader in file order. It
// fails on the first bad record, on a read error before end of file, or when no operation results.
bool read_records(pcap_t *pcap, const std::string &name, Recording &recording,
                  std::string &error)
{
    if (!format_of_link_type(pcap_datalink(pcap), recording.format)) {
        error = name + ": " + link_type_text(pcap_datalink(pcap)) +
                " is not a USB capture (expected usbmon 189 or 220, or USBPcap 249)";
        return false;
    }
    Reader reader(name, recording);
    Record record;
    pcap_pkthdr *header = nullptr;
    const u_char *bytes = nullptr;
    int result;
    // pcap_next_ex returns 1 for each record and PCAP_ERROR_BREAK at end of file. Any other value
    // ends the loop and is treated as damage below.
    while ((result = pcap_next_ex(pcap, &header, &bytes)) == 1) {
        ++record.number;
        record.at_us = microseconds(header->ts);
        record.bytes = bytes;
        record.size = header->caplen;
        bool ok = recording.format == RecordingFormat::usbpcap
                      ? reader.usbpcap(record, error)
                      : reader.usbmon(record,
                                      recording.format == RecordingFormat::usbmon
                                          ? usbmon::HEADER_SIZE
                                          : usbmon::MMAPPED_HEADER_SIZE,
                                      error);
        if (!ok)
            return false;
    }
    // record.number is then the last record read whole, or 0 when the damage comes before the
    // first.
    if (result != PCAP_ERROR_BREAK) {
        error = name + ": truncated or damaged after record " + std::to_string(record.number) +
                " (libpcap: " + pcap_geterr(pcap) + ")";
        return false;
    }
    // A file holding only unknown events or IRP info records fails here, even though each record
    // was read without error.
    if (recording.operations.empty()) {
        error = name + ": no USB transfers in the file";
        return false;
    }
    // Runs only after every record is in, so it sees each device descriptor read.
    reader.finish();
    return true;
}

// --- writing ---

const Bytes no_data;

// One record to write, with the time it is both sorted by and stamped with.
struct OutRecord {
    int64_t at_us = 0;
    Bytes bytes;
};

// Builds the submission or completion record of `op` in the 48- or 64-byte layout. OUT data goes
// in the submission and IN data in the completion; the other record of the pair gets none, and its
// data flag says why. Fields are written in host order, matching the file header pcap_dump writes.
Bytes usbmon_record(const UsbOperation &op, uint64_t id, bool submission, size_t header_size)
{
    using namespace usbmon;
    bool in = is_in(op);
    const Bytes &data = submission ? (in ? no_data : op.out) : (in ? op.in : no_data);
    Bytes r(header_size + data.size());
    int64_t at_us = submission ? op.submitted_us : op.completed_us;
    timeval ts = to_timeval(at_us);
    put_host(r, ID, id, 8);
    r[EVENT] = submission ? URB_SUBMIT : URB_COMPLETE;
    r[TRANSFER] = static_cast<uint8_t>(op.type);
    r[ENDPOINT] = op.endpoint;
    r[DEVICE] = static_cast<uint8_t>(op.address);
    put_host(r, BUS, op.bus, 2);
    // The setup flag is 0 only on a control submission that has setup bytes, and '-' everywhere
    // else.
    r[FLAG_SETUP] = static_cast<uint8_t>(submission && op.has_setup ? FLAG_PRESENT : FLAG_NO_SETUP);
    // The data flag is '<' on an IN submission, '>' on an OUT completion, and 0 wherever data
    // follows, even when that data is empty.
    char data_flag = submission && in ? FLAG_IN_SUBMIT : !submission && !in ? FLAG_OUT_COMPLETE
                                                                             : FLAG_PRESENT;
    r[FLAG_DATA] = static_cast<uint8_t>(data_flag);
    put_host(r, TS_SEC, static_cast<uint64_t>(ts.tv_sec), 8);
    put_host(r, TS_USEC, static_cast<uint64_t>(ts.tv_usec), 4);
    // A submission is recorded as still in progress; the completion carries the mapped status.
    int32_t status = submission ? -LINUX_EINPROGRESS : errno_from_status(op.status);
    put_host(r, STATUS, static_cast<uint32_t>(status), 4);
    // The asked-for length goes on the submission and the actual length on the completion, the way
    // Reader::usbmon reads them back.
    put_host(r, URB_LEN, submission ? op.requested : op.actual_length, 4);
    put_host(r, DATA_LEN, data.size(), 4);
    if (submission && op.has_setup)
        std::copy(op.setup, op.setup + SETUP_SIZE, r.begin() + SETUP);
    // Only the 64-byte layout has xfer_flags. The other fields after the setup stay zero from the
    // vector's construction.
    if (header_size == MMAPPED_HEADER_SIZE)
        put_host(r, XFER_FLAGS, in ? URB_DIR_IN : 0, 4);  // interval, start_frame, ndesc: 0
    std::copy(data.begin(), data.end(), r.begin() + static_cast<std::ptrdiff_t>(header_size));
    return r;
}

// Every operation gets a submission record, but an incomplete one gets no completion.
void add_usbmon_records(const UsbOperation &op, uint64_t id, size_t header_size,
                        std::vector<OutRecord> &records)
{
    records.push_back({op.submitted_us, usbmon_record(op, id, true, header_size)});
    if (op.completed)
        records.push_back({op.completed_us, usbmon_record(op, id, false, header_size)});
}

// Holds the fields that differ between the records of one operation; bus and address come from the
// operation itself.
struct UsbpcapFields {
    uint64_t id = 0;
    uint32_t status = 0;
    uint16_t function = 0;
    bool completion = false;
    uint8_t endpoint = 0;
    uint8_t transfer = 0;
    bool control = false;
    uint8_t stage = 0;
};

// Writes the 27-byte header (28 with the stage for control), then the data. The declared header
// length and data length match what is written, so Reader::usbpcap's length checks pass on it.
Bytes usbpcap_record(const UsbOperation &op, const UsbpcapFields &f, const uint8_t *data,
                     size_t data_size)
{
    using namespace usbpcap;
    size_t header_size = f.control ? CONTROL_HEADER_SIZE : HEADER_SIZE;
    Bytes r(header_size + data_size);
    put_le(r, HEADER_LEN, header_size, 2);
    put_le(r, IRP_ID, f.id, 8);
    put_le(r, STATUS, f.status, 4);
    put_le(r, FUNCTION, f.function, 2);
    r[INFO] = f.completion ? INFO_PDO_TO_FDO : 0;
    put_le(r, BUS, op.bus, 2);
    put_le(r, DEVICE, op.address, 2);
    r[ENDPOINT] = f.endpoint;
    r[TRANSFER] = f.transfer;
    put_le(r, DATA_LENGTH, data_size, 4);
    if (f.control)
        r[STAGE] = f.stage;
    // Skips the copy for empty data, where `data` may be null.
    if (data_size > 0)
        std::copy(data, data + data_size, r.begin() + static_cast<std::ptrdiff_t>(header_size));
    return r;
}

// Written as an IRP info record with the reset-and-clear-stall function and no data, first the
// submission and then the completion. Reader::usbpcap_clear_halt reads these back as the same
// clear halt.
void add_usbpcap_clear_halt(const UsbOperation &op, uint64_t id, uint8_t endpoint,
                            std::vector<OutRecord> &records)
{
    using namespace usbpcap;
    UsbpcapFields f;
    f.id = id;
    f.function = urb_function::SYNC_RESET_PIPE_AND_CLEAR_STALL;
    f.endpoint = endpoint;
    f.transfer = TRANSFER_IRP_INFO;
    records.push_back({op.submitted_us, usbpcap_record(op, f, nullptr, 0)});
    if (!op.completed)
        return;
    f.completion = true;
    f.status = usbd_from_status(op.status);
    records.push_back({op.completed_us, usbpcap_record(op, f, nullptr, 0)});
}

// Writes a setup submission, then a data submission if there is OUT data, then a complete-stage
// completion carrying any IN data. No status-stage record is written.
void add_usbpcap_control(const UsbOperation &op, uint64_t id, std::vector<OutRecord> &records)
{
    using namespace usbpcap;
    UsbpcapFields f;
    f.id = id;
    f.function = urb_function::CONTROL_TRANSFER;
    // Keeps only the direction bit, since a control transfer goes to endpoint 0.
    f.endpoint = op.endpoint & ENDPOINT_IN;
    f.transfer = TRANSFER_CONTROL;
    f.control = true;
    f.stage = STAGE_SETUP;
    // With no setup bytes the setup record is empty, and reading it back leaves has_setup false.
    records.push_back({op.submitted_us, usbpcap_record(op, f, op.setup, op.has_setup ? SETUP_SIZE : 0)});
    if (!is_in(op) && !op.out.empty()) {
        f.stage = STAGE_DATA;
        // Stamped with the submission time; stable_sort keeps it after the setup record it
        // follows.
        records.push_back({op.submitted_us, usbpcap_record(op, f, op.out.data(), op.out.size())});
    }
    if (!op.completed)
        return;
    f.completion = true;
    f.status = usbd_from_status(op.status);
    f.stage = STAGE_COMPLETE;
    const Bytes &in = is_in(op) ? op.in : no_data;
    records.push_back({op.completed_us, usbpcap_record(op, f, in.data(), in.size())});
}

// The submission carries OUT data and the completion IN data. An OUT completion goes out with data
// length 0, which the reader takes as the whole asked-for length when the status is ok. An IN
// submission carries no length.
void add_usbpcap_bulk(const UsbOperation &op, uint64_t id, std::vector<OutRecord> &records)
{
    using namespace usbpcap;
    UsbpcapFields f;
    f.id = id;
    f.function = urb_function::BULK_OR_INTERRUPT_TRANSFER;
    f.endpoint = op.endpoint;
    // The transfer byte is the type's own code, which is the same in both formats.
    f.transfer = static_cast<uint8_t>(op.type);
    const Bytes &out = is_in(op) ? no_data : op.out;
    records.push_back({op.submitted_us, usbpcap_record(op, f, out.data(), out.size())});
    if (!op.completed)
        return;
    f.completion = true;
    f.status = usbd_from_status(op.status);
    const Bytes &in = is_in(op) ? op.in : no_data;
    records.push_back({op.completed_us, usbpcap_record(op, f, in.data(), in.size())});
}

// A CLEAR_FEATURE(ENDPOINT_HALT) control transfer is written as a pipe request, other control
// transfers as stage records, and everything else as bulk.
void add_usbpcap_records(const UsbOperation &op, uint64_t id, std::vector<OutRecord> &records)
{
    int endpoint = cleared_endpoint(op);
    if (endpoint >= 0)
        add_usbpcap_clear_halt(op, id, static_cast<uint8_t>(endpoint), records);
    else if (op.type == UsbTransferType::control)
        add_usbpcap_control(op, id, records);
    else
        add_usbpcap_bulk(op, id, records);
}

// The inverse of format_of_link_type. The return after the switch only covers values outside the
// enum.
int link_type_of(RecordingFormat format)
{
    switch (format) {
    case RecordingFormat::usbmon: return LINKTYPE_USB_LINUX;
    case RecordingFormat::usbmon_mmapped: return LINKTYPE_USB_LINUX_MMAPPED;
    case RecordingFormat::usbpcap: return LINKTYPE_USBPCAP;
    }
    return LINKTYPE_USB_LINUX_MMAPPED;
}

// The snapshot length put in the file header. dump_records refuses any longer record, so no record
// is written cut short.
constexpr int SNAPSHOT_LENGTH = 262144;

// Turns operations into records, giving each operation its own id, or its index from 1 when that
// id is 0. It then orders all records by time. stable_sort keeps equal times in operation order,
// so a submission stays ahead of a completion with the same time.
std::vector<OutRecord> records_of(RecordingFormat format, const std::vector<UsbOperation> &ops)
{
    std::vector<OutRecord> records;
    for (size_t i = 0; i < ops.size(); ++i) {
        // Works on a copy, so the clamped completion time stays local.
        UsbOperation op = ops[i];
        op.completed_us = std::max(op.completed_us, op.submitted_us);  // never before its submission
        uint64_t id = op.id != 0 ? op.id : i + 1;
        if (format == RecordingFormat::usbpcap)
            add_usbpcap_records(op, id, records);
        else
            add_usbmon_records(op, id,
                               format == RecordingFormat::usbmon ? usbmon::HEADER_SIZE
                                                                 : usbmon::MMAPPED_HEADER_SIZE,
                               records);
    }
    std::stable_sort(records.begin(), records.end(),
                     [](const OutRecord &a, const OutRecord &b) { return a.at_us < b.at_us; });
    return records;
}

// Writes each record with caplen and len both set to its full size, then flushes. pcap_dump
// returns nothing, so a failed write shows up only at the flush.
bool dump_records(pcap_dumper_t *dumper, const std::vector<OutRecord> &records,
                  const std::string &path, std::string &error)
{
    for (const OutRecord &record : records) {
        if (record.bytes.size() > static_cast<size_t>(SNAPSHOT_LENGTH)) {
            error = path + ": a record of " + std::to_string(record.bytes.size()) +
                    " bytes is longer than the file's snapshot length " +
                    std::to_string(SNAPSHOT_LENGTH);
            return false;
        }
        pcap_pkthdr header{};
        header.ts = to_timeval(record.at_us);
        header.caplen = header.len = static_cast<bpf_u_int32>(record.bytes.size());
        pcap_dump(reinterpret_cast<u_char *>(dumper), &header, record.bytes.data());
    }
    if (pcap_dump_flush(dumper) != 0) {
        error = path + ": cannot write the recording";
        return false;
    }
    return true;
}

}  // namespace

// The names used in messages, each with its link type number.
const char *format_name(RecordingFormat format)
{
    switch (format) {
    case RecordingFormat::usbmon: return "usbmon (link type 189)";
    case RecordingFormat::usbmon_mmapped: return "usbmon mmapped (link type 220)";
    case RecordingFormat::usbpcap: return "USBPcap (link type 249)";
    }
    return "?";
}

// Takes ownership of `stream` and closes it on every path: with fclose when libpcap cannot open
// it, and with pcap_close otherwise. `recording` is reset first and again on failure, so it is
// never left half filled.
bool read_recording(FILE *stream, const std::string &name, Recording &recording,
                    std::string &error)
{
    recording = Recording();
    char pcap_error[PCAP_ERRBUF_SIZE] = "";
    pcap_t *pcap = pcap_fopen_offline(stream, pcap_error);
    if (!pcap) {
        std::fclose(stream);
        error = name + ": not a pcap or pcapng file (libpcap: " + pcap_error + ")";
        return false;
    }
    bool ok = false;
    // An exception, such as a failed allocation, becomes the error message instead of escaping
    // past pcap_close.
    try {
        ok = read_records(pcap, name, recording, error);
    } catch (const std::exception &e) {
        error = name + ": cannot read the recording: " + e.what();
    }
    pcap_close(pcap);  // closes the stream
    if (!ok)
        recording = Recording();
    return ok;
}

// Opens the file and hands the stream to the overload above, which owns and closes it.
bool read_recording(const std::string &path, Recording &recording, std::string &error)
{
    FILE *stream = std::fopen(path.c_str(), "rb");
    if (!stream) {
        recording = Recording();
        error = path + ": cannot open the file";
        return false;
    }
    return read_recording(stream, path, recording, error);
}

// O_TRUNC empties an existing file. The 0600 mode applies only when open creates the file; an
// existing file keeps its mode.
bool write_recording(const std::string &path, RecordingFormat format,
                     const std::vector<UsbOperation> &operations, std::string &error)
{
    // A recording holds the frames, which are biometric data: a new file is
    // readable by its owner only.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Once fdopen succeeds the stream owns fd, and the stream overload closes it.
    FILE *stream = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (!stream) {
        error = path + ": cannot create the file: " + std::strerror(errno);
        if (fd >= 0)
            close(fd);
        return false;
    }
    return write_recording(stream, path, format, operations, error);
}

// Also takes ownership of `stream`: fclose closes it when libpcap cannot take it, and
// pcap_dump_close closes it otherwise. A dead pcap handle supplies the link type and snapshot
// length for the file header.
bool write_recording(FILE *stream, const std::string &path, RecordingFormat format,
                     const std::vector<UsbOperation> &operations, std::string &error)
{
    pcap_t *dead = pcap_open_dead(link_type_of(format), SNAPSHOT_LENGTH);
    if (!dead) {
        error = path + ": libpcap cannot make a " + format_name(format) + " file";
        std::fclose(stream);
        return false;
    }
    pcap_dumper_t *dumper = pcap_dump_fopen(dead, stream);
    if (!dumper) {
        error = path + ": cannot write the file (libpcap: " + pcap_geterr(dead) + ")";
        std::fclose(stream);
        pcap_close(dead);
        return false;
    }
    bool ok = false;
    try {
        // records_of builds every record in memory before any is written.
        ok = dump_records(dumper, records_of(format, operations), path, error);
    } catch (const std::exception &e) {
        error = path + ": cannot write the recording: " + e.what();
    }
    pcap_dump_close(dumper);
    pcap_close(dead);
    return ok;
}

// An OUT request to endpoint 0 with the configuration number in wValue. selected_configuration
// recognises it again.
UsbOperation set_configuration_operation(uint8_t configuration)
{
    return control_operation(REQUEST_TYPE_DEVICE_OUT, REQUEST_SET_CONFIGURATION, configuration,
                             0, 0);
}

// wIndex holds the endpoint address with its direction bit; cleared_endpoint reads it back from
// setup byte 4.
UsbOperation clear_halt_operation(uint8_t endpoint)
{
    return control_operation(REQUEST_TYPE_ENDPOINT_OUT, REQUEST_CLEAR_FEATURE,
                             FEATURE_ENDPOINT_HALT, endpoint, 0);
}

// wValue carries the descriptor type in its high byte with index 0. Both wLength and the actual
// length are the descriptor's size, and the descriptor itself is the IN data.
UsbOperation device_descriptor_operation(const Bytes &descriptor)
{
    UsbOperation op = control_operation(REQUEST_TYPE_DEVICE_IN, REQUEST_GET_DESCRIPTOR,
                                        DESCRIPTOR_DEVICE << 8,
                                        0, static_cast<uint16_t>(descriptor.size()));
    op.actual_length = static_cast<uint32_t>(descriptor.size());
    op.in = descriptor;
    return op;
}

// Returns the endpoint that a standard CLEAR_FEATURE(ENDPOINT_HALT) with wLength 0 clears, taken
// from wIndex's low byte, so clearing 0x81 gives 0x81. Any other operation gives -1.
int cleared_endpoint(const UsbOperation &op)
{
    if (op.type != UsbTransferType::control || !op.has_setup)
        return -1;
    const uint8_t *s = op.setup;
    if (s[0] != REQUEST_TYPE_ENDPOINT_OUT || s[1] != REQUEST_CLEAR_FEATURE ||
        setup_word(s, 2) != FEATURE_ENDPOINT_HALT || setup_word(s, 6) != 0)
        return -1;
    return s[4];
}

// Returns the configuration a SET_CONFIGURATION selects, from wValue's low byte, or -1 for any
// other operation. SET_CONFIGURATION(0) gives 0, not -1.
int selected_configuration(const UsbOperation &op)
{
    if (op.type != UsbTransferType::control || !op.has_setup)
        return -1;
    const uint8_t *s = op.setup;
    if (s[0] != REQUEST_TYPE_DEVICE_OUT || s[1] != REQUEST_SET_CONFIGURATION)
        return -1;
    return s[2];
}

// For callers outside this file: the negated Linux errno that usbmon records for `status`, for
// example -EPIPE for stall.
int32_t linux_urb_status(UrbStatus status)
{
    return usbmon::errno_from_status(status);
}

// Builds a completed bulk operation from the given fields. The id and times are left to the caller
// or to records_of.
UsbOperation bulk_operation(uint8_t endpoint, uint32_t requested, const Bytes &out,
                            UrbStatus status, const Bytes &in, uint32_t actual_length)
{
    UsbOperation op;
    op.type = UsbTransferType::bulk;
    op.endpoint = endpoint;
    op.requested = requested;
    op.out = out;
    op.completed = true;
    op.status = status;
    op.in = in;
    op.actual_length = actual_length;
    return op;
}

// Turns a played operation into what it puts on the bus. Claiming an interface makes nothing, a
// clear halt makes something only if it succeeded, and a transfer becomes a bulk operation with
// its completion's data. No times or ids are set here.
std::optional<UsbOperation> recorded_operation(const PlayedOperation &operation)
{
    const Completion &done = operation.completion;
    switch (operation.kind) {
    case PlayedOperation::Kind::set_configuration:
        return set_configuration_operation(static_cast<uint8_t>(operation.value));
    case PlayedOperation::Kind::claim_interface: return std::nullopt;
    case PlayedOperation::Kind::clear_halt:
        if (done.status != UrbStatus::ok)
            return std::nullopt;  // a module that is gone puts nothing on the bus for it
        return clear_halt_operation(operation.endpoint);
    case PlayedOperation::Kind::transfer:
        return bulk_operation(operation.endpoint, operation.requested, operation.out,
                              done.status, done.in_data, done.actual_length);
    }
    return std::nullopt;
}

// Builds a string descriptor: a length byte, the type, then each char as a UTF-16LE unit with a
// zero high byte, so "ab" gives 6, DESCRIPTOR_STRING, 'a', 0, 'b', 0. Above 126 chars the length
// byte wraps.
Bytes string_descriptor(const std::string &text)
{
    Bytes d = {static_cast<uint8_t>(2 + 2 * text.size()), DESCRIPTOR_STRING};
    for (char c : text)
        d.insert(d.end(), {static_cast<uint8_t>(c), 0x00});
    return d;
}

// For an IN request the answer is cut to wLength and its size becomes the actual length, so a
// 20-byte answer to a 9-byte request keeps 9. An OUT request records no data here.
UsbOperation control_request(uint8_t request_type, uint8_t request, uint16_t value,
                             uint16_t index, uint16_t length, const Bytes &in)
{
    UsbOperation op = control_operation(request_type, request, value, index, length);
    if (request_type & ENDPOINT_IN) {
        op.in.assign(in.begin(), in.begin() + std::min<size_t>(in.size(), length));
        op.actual_length = static_cast<uint32_t>(op.in.size());
    }
    return op;
}

// wValue holds the type in its high byte and the index in its low byte; wIndex holds the language
// id used for string descriptors.
UsbOperation descriptor_read(uint8_t type, uint8_t index, uint16_t language, uint16_t length,
                             const Bytes &answer)
{
    return control_request(REQUEST_TYPE_DEVICE_IN, REQUEST_GET_DESCRIPTOR,
                           static_cast<uint16_t>(type << 8 | index), language, length, answer);
}

namespace {

// A type of 0 matches a GET_DESCRIPTOR of any type.
bool is_descriptor_read(const UsbOperation &op, uint8_t type)
{
    return op.type == UsbTransferType::control && op.has_setup &&
           op.setup[0] == REQUEST_TYPE_DEVICE_IN && op.setup[1] == REQUEST_GET_DESCRIPTOR &&
           (type == 0 || op.setup[3] == type);
}

}  // namespace

// Picks out, in order, the requests to one device that cores_choice does not claim. Descriptor
// reads are dropped, and so is any request that is not a configuration selection, a bulk transfer
// or a clear halt. A SET_CONFIGURATION that directly follows reads of the device and then the
// configuration descriptor is dropped as well.
std::vector<UsbOperation> program_requests(const std::vector<UsbOperation> &operations,
                                           uint16_t bus, uint16_t address)
{
    // Tracks where the scan stands: a device descriptor read starts enumeration, a configuration
    // descriptor read after it moves to configurations_read, and every judged request returns to
    // program.
    enum class Turn { program, enumeration, configurations_read };
    Turn turn = Turn::program;
    std::vector<UsbOperation> requests;
    for (const UsbOperation &op : operations) {
        if (op.bus != bus || op.address != address)
            continue;
        if (is_descriptor_read(op, DESCRIPTOR_DEVICE)) {
            turn = Turn::enumeration;
            continue;
        }
        if (is_descriptor_read(op, 0)) {
            // Only a configuration read during enumeration moves the turn on; other descriptor
            // reads, such as strings, leave it as it was.
            if (turn == Turn::enumeration && op.setup[3] == DESCRIPTOR_CONFIGURATION)
                turn = Turn::configurations_read;
            continue;
        }
        bool selection = selected_configuration(op) >= 0;
        if (!selection && op.type != UsbTransferType::bulk && cleared_endpoint(op) < 0)
            continue;  // none of those a capture run makes (GET_STATUS, say): not judged
        // For example, with device descriptor, configuration descriptor, SET_CONFIGURATION(1),
        // then bulk, the selection is dropped and the bulk is kept. A SET_CONFIGURATION with no
        // enumeration before it is kept.
        bool cores_choice = selection && turn == Turn::configurations_read;
        // Every judged request ends the enumeration turn, so a second SET_CONFIGURATION right
        // after the first is kept.
        turn = Turn::program;
        if (!cores_choice)
            requests.push_back(op);
    }
    return requests;
}

}  // namespace emulated_module
