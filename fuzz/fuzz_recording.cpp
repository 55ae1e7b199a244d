// fuzz_recording: libFuzzer target for the USB recording reader,
// read_recording() (tests/emulated_module/usb_recording.cpp), on any bytes as
// the file: libpcap parses the pcap or pcapng framing, the reader every
// record's usbmon or USBPcap header and data.
//
// CHECKS (a violation prints what went wrong and aborts)
//
// - Reading the same bytes twice gives the same result.
// - A refused file: the message is one line that begins with the file's name,
//   and the recording is left empty.
// - A file read: it holds at least one operation; every data byte of an
//   operation (OUT and IN data) was copied out of a record, so together they
//   are no more than the file's size; every device listed is the bus and
//   address of an operation read.
// - Writing the operations read, in the format they were read in, returns
//   either success or a one-line message naming the file (to /dev/null).

#include "usb_recording.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace emulated_module;

namespace {

const std::string NAME = "fuzz-input";

[[noreturn]] void fail(const char *what, const std::string &detail)
{
    std::fprintf(stderr, "fuzz_recording: %s: %s\n", what, detail.c_str());
    std::abort();
}

bool read_bytes(const uint8_t *data, size_t size, Recording &recording, std::string &error)
{
    FILE *stream = fmemopen(const_cast<uint8_t *>(data), size, "rb");
    if (!stream)
        fail("fmemopen failed", std::to_string(size) + " bytes");
    return read_recording(stream, NAME, recording, error);
}

bool same_operation(const UsbOperation &a, const UsbOperation &b)
{
    return a.id == b.id && a.submitted_us == b.submitted_us && a.completed_us == b.completed_us &&
           a.bus == b.bus && a.address == b.address && a.endpoint == b.endpoint &&
           a.type == b.type && a.has_setup == b.has_setup &&
           std::equal(a.setup, a.setup + 8, b.setup) && a.requested == b.requested &&
           a.requested_known == b.requested_known && a.out == b.out &&
           a.completed == b.completed && a.status == b.status &&
           a.actual_length == b.actual_length && a.in == b.in;
}

bool same_recording(const Recording &a, const Recording &b)
{
    if (a.format != b.format || a.operations.size() != b.operations.size() ||
        a.devices.size() != b.devices.size())
        return false;
    for (size_t i = 0; i < a.operations.size(); ++i)
        if (!same_operation(a.operations[i], b.operations[i]))
            return false;
    for (size_t i = 0; i < a.devices.size(); ++i) {
        const RecordedDevice &x = a.devices[i], &y = b.devices[i];
        if (x.bus != y.bus || x.address != y.address || x.vid != y.vid || x.pid != y.pid)
            return false;
    }
    return true;
}

void check_message(const std::string &message, const std::string &name, const char *what)
{
    if (message.rfind(name + ": ", 0) != 0 || message.find('\n') != std::string::npos)
        fail(what, "not one line naming " + name + ": \"" + message + "\"");
}

void check_read(const Recording &recording, size_t size)
{
    if (recording.operations.empty())
        fail("file read", "no operations, yet no error");
    size_t data_bytes = 0;
    for (const UsbOperation &op : recording.operations)
        data_bytes += op.out.size() + op.in.size();
    if (data_bytes > size)
        fail("file read", std::to_string(data_bytes) + " data bytes from a file of " +
                              std::to_string(size));
    for (const RecordedDevice &device : recording.devices) {
        bool found = false;
        for (const UsbOperation &op : recording.operations)
            found = found || (op.bus == device.bus && op.address == device.address);
        if (!found)
            fail("file read", "a device on bus " + std::to_string(device.bus) + " address " +
                                  std::to_string(device.address) + " that no operation names");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;  // fmemopen takes no empty buffer; recording_file_test reads an empty file
    Recording first, second;
    std::string first_error, second_error;
    bool ok = read_bytes(data, size, first, first_error);
    bool again = read_bytes(data, size, second, second_error);
    if (ok != again || first_error != second_error || !same_recording(first, second))
        fail("reading twice", "the two reads differ");
    if (!ok) {
        check_message(first_error, NAME, "refused file");
        if (!first.operations.empty() || !first.devices.empty())
            fail("refused file", "the recording is not empty");
        return 0;
    }
    check_read(first, size);
    std::string write_error;
    if (!write_recording("/dev/null", first.format, first.operations, write_error))
        check_message(write_error, "/dev/null", "writing back");
    return 0;
}
