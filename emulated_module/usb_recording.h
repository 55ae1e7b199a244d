// USB traffic as people record it: pcap and pcapng files from Wireshark or
// tcpdump with usbmon on Linux (link types 189 and 220) and from USBPcap on
// Windows (link type 249), read and written through libpcap.
//
// Whatever the format, a recording becomes a list of UsbOperation: one
// transfer of one device from its submission to its completion.  The emulated
// module's wire log is written out the same way, so that every emulated run
// can be opened in Wireshark and a recording of a real module can be replayed.
#pragma once

#include "capture_run.h"
#include "module_model.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace emulated_module {

// The pcap link types of USB captures.
constexpr int LINKTYPE_USB_LINUX = 189;          // usbmon, 48-byte header
constexpr int LINKTYPE_USB_LINUX_MMAPPED = 220;  // usbmon, 64-byte header
constexpr int LINKTYPE_USBPCAP = 249;            // USBPcap on Windows

enum class RecordingFormat { usbmon, usbmon_mmapped, usbpcap };
const char *format_name(RecordingFormat format);  // "usbmon (link type 189)", ...

enum class UsbTransferType : uint8_t { isochronous, interrupt, control, bulk };

// Standard control requests that the capture run makes or that mark a device.
constexpr uint8_t REQUEST_CLEAR_FEATURE = 0x01;
constexpr uint8_t REQUEST_SET_ADDRESS = 0x05;
constexpr uint8_t REQUEST_GET_DESCRIPTOR = 0x06;
constexpr uint8_t REQUEST_SET_CONFIGURATION = 0x09;
constexpr uint16_t FEATURE_ENDPOINT_HALT = 0;
constexpr uint8_t DESCRIPTOR_DEVICE = 1;
constexpr uint8_t DESCRIPTOR_CONFIGURATION = 2;
constexpr uint8_t DESCRIPTOR_STRING = 3;

struct UsbOperation {
    uint64_t id = 0;           // the URB (usbmon) or IRP (USBPcap) that carried it
    int64_t submitted_us = 0;  // microseconds since the epoch
    int64_t completed_us = 0;
    uint16_t bus = 0;
    uint16_t address = 0;  // the device's address on that bus
    uint8_t endpoint = 0;  // with the direction bit 0x80 for IN; control: 0x00 or 0x80
    UsbTransferType type = UsbTransferType::bulk;
    bool has_setup = false;
    uint8_t setup[8] = {};   // control: bmRequestType, bRequest, wValue, wIndex, wLength (LE)
    uint32_t requested = 0;  // bytes asked for (IN) or sent (OUT)
    bool requested_known = true;  // USBPcap does not record what an IN transfer asked for
    Bytes out;                    // OUT data as submitted
    bool completed = false;       // false: the recording ends before it completes
    UrbStatus status = UrbStatus::ok;
    uint32_t actual_length = 0;
    Bytes in;  // IN data as completed
};

// A device whose device descriptor the recording holds (it was read while the
// capture ran, e.g. when the device was plugged in).
struct RecordedDevice {
    uint16_t bus = 0;
    uint16_t address = 0;
    uint16_t vid = 0;
    uint16_t pid = 0;
};

struct Recording {
    RecordingFormat format = RecordingFormat::usbmon_mmapped;
    std::vector<UsbOperation> operations;  // every device's, in order of submission
    std::vector<RecordedDevice> devices;
};

// Reads a pcap or pcapng file.  On failure returns false and sets `error` to
// one line naming the file and what is wrong with it.
bool read_recording(const std::string &path, Recording &recording, std::string &error);
// The same from an open stream, named `name` in messages; the stream is closed.
bool read_recording(FILE *stream, const std::string &name, Recording &recording,
                    std::string &error);

// Writes `operations` (in order of submission) in `format`: a submission and
// a completion record per operation, in order of time.
bool write_recording(const std::string &path, RecordingFormat format,
                     const std::vector<UsbOperation> &operations, std::string &error);
// The same into an open stream, named `name` in messages; the stream is closed.
bool write_recording(FILE *stream, const std::string &name, RecordingFormat format,
                     const std::vector<UsbOperation> &operations, std::string &error);

// Control operations as the run makes them, and the device descriptor read
// that names a device in a recording.
UsbOperation set_configuration_operation(uint8_t configuration);
UsbOperation clear_halt_operation(uint8_t endpoint);
UsbOperation device_descriptor_operation(const Bytes &descriptor);
// The status Linux gives an URB that ends so (0, or a negated errno value),
// as usbfs hands it to libusb and usbmon records it.
int32_t linux_urb_status(UrbStatus status);
// The endpoint a CLEAR_FEATURE(ENDPOINT_HALT) operation clears, or -1 when
// `op` is no such request.
int cleared_endpoint(const UsbOperation &op);
// The configuration a SET_CONFIGURATION operation selects, or -1 when `op`
// is no such request.
int selected_configuration(const UsbOperation &op);
// A completed bulk transfer.
UsbOperation bulk_operation(uint8_t endpoint, uint32_t requested, const Bytes &out,
                            UrbStatus status, const Bytes &in, uint32_t actual_length);
// One operation of a run played against a model (play_capture_run()) as a
// recording holds it; nothing for one that puts nothing on the bus (claiming
// the interface, a halt clearing while the device is gone).  Times, ids, bus
// and address are the caller's to set.
std::optional<UsbOperation> recorded_operation(const PlayedOperation &operation);
// A string descriptor holding `text` (ASCII) in UTF-16LE.
Bytes string_descriptor(const std::string &text);
// Any control request, completed; `in` is what an IN request brought.
UsbOperation control_request(uint8_t request_type, uint8_t request, uint16_t value,
                             uint16_t index, uint16_t length, const Bytes &in = {});
// GET_DESCRIPTOR of `type` and `index` asking for `length` bytes, answered
// with `answer` cut to that length.
UsbOperation descriptor_read(uint8_t type, uint8_t index, uint16_t language, uint16_t length,
                             const Bytes &answer);

// --- whose requests they are ---
// usbmon and USBPcap record requests, not who made them.  When a device is
// plugged in, the host's USB core enumerates it on its own: it reads the
// device descriptor, the configuration descriptors and strings, and then
// selects a configuration.  A program that opens the device afterwards may
// select configurations again (usbfs puts SET_CONFIGURATION on the wire even
// for the active value), before its first bulk transfer, so a position rule
// that ends the core's turn at the first bulk transfer would take the
// program's selections for the core's.  The rule here:
//
//   An enumeration starts at a GET_DESCRIPTOR(device) request to the device.
//   Its descriptor reads (any GET_DESCRIPTOR) are the core's.  If a
//   GET_DESCRIPTOR(configuration) is among them, the SET_CONFIGURATION that
//   directly follows the reads is the core's choice of configuration, and the
//   enumeration ends there.  Any other request ends it as well and is judged
//   as the program's: a bulk transfer, a halt clearing, or a
//   SET_CONFIGURATION with no configuration descriptor read before it (the
//   core never selects a configuration it has not read).  Requests that no
//   capture run makes (GET_STATUS, say) neither end it nor are judged.
//
// A program that reads the configuration descriptor over the wire itself and
// then selects a configuration would lose that selection to the core; libusb
// on Linux reads descriptors from usbfs, which the core cached, so nothing of
// the sort reaches the wire.  Each unplugging and plugging in again (at the
// same address or another) is an enumeration of its own.
//
// The requests of the device at `bus` and `address` that a program made, in
// order of submission: bulk transfers, configuration selections and halt
// clearings, without the core's enumeration and without other devices' traffic
// (hubs, SET_ADDRESS to the default address 0).
std::vector<UsbOperation> program_requests(const std::vector<UsbOperation> &operations,
                                           uint16_t bus, uint16_t address);

}  // namespace emulated_module
