// Recordings written by write_recording and read back by read_recording, in
// each of the three formats, directly and after Wireshark's tshark has
// rewritten them as pcapng; damaged and foreign files; and what tshark's own
// USB dissector makes of the records written.
#include "usb_recording.h"
#include "wireshark.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

using namespace emulated_module;

namespace {

constexpr uint16_t BUS = 1, ADDRESS = 5;
constexpr int64_t START_US = 1700000000000000;  // a fixed time: files are reproducible

std::string scratch_path(const std::string &name)
{
    mkdir(RECORDING_SCRATCH_DIR, 0755);
    return std::string(RECORDING_SCRATCH_DIR) + "/" + name;
}

void write_file(const std::string &path, const Bytes &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes counting(size_t size)
{
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    return bytes;
}

// A short run: the descriptor read that names the device, configurations, a
// command and its reply, a frame read, a stalled command and the clear that
// follows, reads ending in each error, a read the host gave up on, and a
// read still pending when the recording ends.  Each starts 1 ms after the
// one before and completes 300 us after it started, except the ones noted.
std::vector<UsbOperation> sample_operations()
{
    const Bytes command = {0x6B, 0xB6, 0xB6, 0x6B};
    std::vector<UsbOperation> ops = {
        device_descriptor_operation(device_descriptor(MODULE_VID, MODULE_PID)),
        set_configuration_operation(2),
        set_configuration_operation(1),
        bulk_operation(COMMAND_ENDPOINT, 4, command, UrbStatus::ok, {}, 4),
        bulk_operation(REPLY_ENDPOINT, MAX_REPLY_LENGTH, {}, UrbStatus::ok,
                       {0x00, 0x01, 0x02, 0x03}, 4),
        bulk_operation(FRAME_ENDPOINT, 50056, {}, UrbStatus::ok, counting(1056), 1056),
        bulk_operation(COMMAND_ENDPOINT, 4, command, UrbStatus::stall, {}, 0),
        clear_halt_operation(COMMAND_ENDPOINT),
        bulk_operation(FRAME_ENDPOINT, 50056, {}, UrbStatus::io_error, {}, 0),
        bulk_operation(FRAME_ENDPOINT, 50056, {}, UrbStatus::overflow, {}, 0),
        bulk_operation(FRAME_ENDPOINT, 50056, {}, UrbStatus::cancelled, {}, 0),
        bulk_operation(FRAME_ENDPOINT, 50056, {}, UrbStatus::no_device, {}, 0),
        bulk_operation(FRAME_ENDPOINT, 50056, {}, UrbStatus::ok, {}, 0),  // still pending at the end
    };
    for (size_t i = 0; i < ops.size(); ++i) {
        ops[i].id = 0xffff8880'12340000ull + 0x100 * i;
        ops[i].bus = BUS;
        ops[i].address = ADDRESS;
        ops[i].submitted_us = START_US + 1000 * static_cast<int64_t>(i);
        ops[i].completed_us = ops[i].submitted_us + 300;
    }
    // The frame read completes only after the two operations that follow it
    // started, as a slow read does: the records interleave.
    ops[5].completed_us = ops[5].submitted_us + 2500;
    ops.back().completed = false;
    return ops;
}

// What a format cannot hold: USBPcap does not record the length an IN bulk
// transfer asked for.
UsbOperation as_recorded(UsbOperation op, RecordingFormat format)
{
    if (format == RecordingFormat::usbpcap && op.type == UsbTransferType::bulk &&
        (op.endpoint & 0x80)) {
        op.requested_known = false;
        op.requested = 0;
    }
    if (!op.completed) {
        op.status = UrbStatus::ok;
        op.in.clear();
        op.actual_length = 0;
    }
    return op;
}

void expect_same_operation(const UsbOperation &expected, const UsbOperation &got, size_t index)
{
    SCOPED_TRACE("operation " + std::to_string(index));
    EXPECT_EQ(expected.id, got.id);
    EXPECT_EQ(expected.submitted_us, got.submitted_us);
    EXPECT_EQ(expected.bus, got.bus);
    EXPECT_EQ(expected.address, got.address);
    EXPECT_EQ(expected.endpoint, got.endpoint);
    EXPECT_EQ(expected.type, got.type);
    EXPECT_EQ(expected.has_setup, got.has_setup);
    if (expected.has_setup) {
        EXPECT_EQ(Bytes(expected.setup, expected.setup + 8), Bytes(got.setup, got.setup + 8));
    }
    EXPECT_EQ(expected.requested_known, got.requested_known);
    if (expected.requested_known) {
        EXPECT_EQ(expected.requested, got.requested);
    }
    EXPECT_EQ(expected.out, got.out);
    EXPECT_EQ(expected.completed, got.completed);
    if (!expected.completed)
        return;
    EXPECT_EQ(expected.completed_us, got.completed_us);
    EXPECT_EQ(status_name(expected.status), std::string(status_name(got.status)));
    EXPECT_EQ(expected.actual_length, got.actual_length);
    EXPECT_EQ(expected.in, got.in);
}

void expect_sample_read_back(const Recording &recording, RecordingFormat format)
{
    std::vector<UsbOperation> written = sample_operations();
    EXPECT_EQ(format, recording.format);
    ASSERT_EQ(written.size(), recording.operations.size());
    for (size_t i = 0; i < written.size(); ++i)
        expect_same_operation(as_recorded(written[i], format), recording.operations[i], i);
    ASSERT_EQ(1u, recording.devices.size());
    EXPECT_EQ(BUS, recording.devices[0].bus);
    EXPECT_EQ(ADDRESS, recording.devices[0].address);
    EXPECT_EQ(MODULE_VID, recording.devices[0].vid);
    EXPECT_EQ(MODULE_PID, recording.devices[0].pid);
}

std::string file_stem(RecordingFormat format)
{
    switch (format) {
    case RecordingFormat::usbmon: return "usbmon";
    case RecordingFormat::usbmon_mmapped: return "usbmon_mmapped";
    case RecordingFormat::usbpcap: return "usbpcap";
    }
    return "unknown";
}

std::string write_sample(RecordingFormat format)
{
    std::string path = scratch_path(file_stem(format) + ".pcap"), error;
    EXPECT_TRUE(write_recording(path, format, sample_operations(), error)) << error;
    return path;
}

class RecordingFormats : public ::testing::TestWithParam<RecordingFormat> {};

TEST_P(RecordingFormats, ReadsBackWhatWasWritten)
{
    std::string path = write_sample(GetParam()), error;
    Recording recording;
    ASSERT_TRUE(read_recording(path, recording, error)) << error;
    expect_sample_read_back(recording, GetParam());
}

TEST_P(RecordingFormats, ReadsBackAfterTsharkRewritesItAsPcapng)
{
    if (std::string missing = tshark_missing(); !missing.empty())
        GTEST_SKIP() << missing;
    std::string path = write_sample(GetParam()), error, output;
    std::string pcapng = scratch_path(file_stem(GetParam()) + ".pcapng");
    std::remove(pcapng.c_str());
    int status = 0;
    run_tshark("-r " + path + " -F pcapng -w " + pcapng, status);
    ASSERT_EQ(0, status);
    Recording recording;
    ASSERT_TRUE(read_recording(pcapng, recording, error)) << error;
    expect_sample_read_back(recording, GetParam());
}

// Every record dissects without a malformed-packet mark or an error-level
// expert note, and the dissector sees the endpoints and data lengths written.
TEST_P(RecordingFormats, TsharkDissectsEveryRecordCleanly)
{
    if (std::string missing = tshark_missing(); !missing.empty())
        GTEST_SKIP() << missing;
    std::string path = write_sample(GetParam()), output;
    int status = 0;
    output = run_tshark("-r " + path + " -Y '_ws.malformed || _ws.expert.severity >= 8388608'",
                        status);
    ASSERT_EQ(0, status);
    EXPECT_EQ("", output) << "records tshark flags as malformed or in error";

    output = run_tshark("-r " + path + " -T fields -e usb.endpoint_address -e usb.data_len",
                        status);
    ASSERT_EQ(0, status);
    std::istringstream lines(output);
    std::string endpoint, data_len;
    size_t records = 0, frame_bytes_seen = 0;
    while (lines >> endpoint >> data_len) {
        ++records;
        if (endpoint == "0x81" && data_len == "1056")
            ++frame_bytes_seen;
    }
    // A submission and a completion per operation but the pending one.
    std::vector<UsbOperation> ops = sample_operations();
    EXPECT_EQ(2 * ops.size() - 1, records) << output;
    EXPECT_EQ(1u, frame_bytes_seen) << output;
}

INSTANTIATE_TEST_SUITE_P(, RecordingFormats,
                         ::testing::Values(RecordingFormat::usbmon, RecordingFormat::usbmon_mmapped,
                                           RecordingFormat::usbpcap),
                         [](const auto &info) { return file_stem(info.param); });

// USBPcap as Wireshark reads it: the IRP ids, endpoints and data lengths of
// the records of a command, its reply and a cleared halt.
TEST(UsbpcapFile, TsharkSeesTheIrpsEndpointsAndLengthsWritten)
{
    if (std::string missing = tshark_missing(); !missing.empty())
        GTEST_SKIP() << missing;
    std::vector<UsbOperation> ops = {
        bulk_operation(COMMAND_ENDPOINT, 4, {1, 2, 3, 4}, UrbStatus::ok, {}, 4),
        bulk_operation(REPLY_ENDPOINT, 4096, {}, UrbStatus::ok, {9, 8, 7, 6, 5}, 5),
        clear_halt_operation(COMMAND_ENDPOINT),
    };
    for (size_t i = 0; i < ops.size(); ++i) {
        ops[i].id = 0x1000 + i;
        ops[i].submitted_us = START_US + 1000 * static_cast<int64_t>(i);
        ops[i].completed_us = ops[i].submitted_us + 100;
    }
    std::string path = scratch_path("irps.pcap"), error, output;
    ASSERT_TRUE(write_recording(path, RecordingFormat::usbpcap, ops, error)) << error;
    int status = 0;
    output = run_tshark("-r " + path +
                            " -T fields -E separator=, -e usb.irp_id -e usb.endpoint_address"
                            " -e usb.data_len -e usb.irp_info.direction",
                        status);
    ASSERT_EQ(0, status);
    EXPECT_EQ("0x0000000000001000,0x03,4,0x00\n"   // the command goes down with its bytes
              "0x0000000000001000,0x03,0,0x01\n"   // and comes back done
              "0x0000000000001001,0x82,0,0x00\n"   // the read goes down empty
              "0x0000000000001001,0x82,5,0x01\n"   // and comes back with the reply
              "0x0000000000001002,0x03,0,0x00\n"   // the pipe reset names the endpoint
              "0x0000000000001002,0x03,0,0x01\n",
              output);
}

// --- files that are not good recordings ---

void put_le(Bytes &bytes, uint64_t value, size_t size)
{
    for (size_t i = 0; i < size; ++i)
        bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A little-endian pcap file of `link_type` holding `records` whole.
Bytes pcap_file(uint32_t link_type, const std::vector<Bytes> &records)
{
    Bytes file;
    put_le(file, 0xa1b2c3d4, 4);
    put_le(file, 2, 2);
    put_le(file, 4, 2);
    put_le(file, 0, 4);
    put_le(file, 0, 4);
    put_le(file, 262144, 4);
    put_le(file, link_type, 4);
    uint32_t seconds = 1700000000;
    for (const Bytes &record : records) {
        put_le(file, seconds++, 4);
        put_le(file, 0, 4);
        put_le(file, record.size(), 4);
        put_le(file, record.size(), 4);
        file.insert(file.end(), record.begin(), record.end());
    }
    return file;
}

// A USBPcap bulk IN submission record whose header length field says
// `header_len`.
Bytes usbpcap_record(uint16_t header_len)
{
    Bytes r;
    put_le(r, header_len, 2);
    put_le(r, 0x1234, 8);  // IRP id
    put_le(r, 0, 4);       // status
    put_le(r, 0x0009, 2);  // BULK_OR_INTERRUPT_TRANSFER
    r.push_back(0);        // info: on the way down
    put_le(r, 1, 2);       // bus
    put_le(r, 5, 2);       // device
    r.push_back(0x81);     // endpoint
    r.push_back(3);        // bulk
    put_le(r, 0, 4);       // data length
    return r;
}

Bytes cut(const Bytes &bytes, size_t drop)
{
    return Bytes(bytes.begin(), bytes.end() - static_cast<std::ptrdiff_t>(drop));
}

struct BadFile {
    const char *name;
    Bytes contents;
    const char *says;  // what the message must say
};

std::vector<BadFile> bad_files()
{
    std::string good = write_sample(RecordingFormat::usbmon_mmapped);
    const uint32_t ETHERNET = 1;
    return {
        {"empty", {}, "not a pcap or pcapng file"},
        {"text", {'t', 'e', 'x', 't', '\n', 'f', 'i', 'l', 'e', '\n'}, "not a pcap or pcapng file"},
        {"ethernet", pcap_file(ETHERNET, {Bytes(60, 0xff)}), "link type 1 (EN10MB) is not a USB capture"},
        {"cut_in_a_record", cut(read_file(good), 10), "truncated"},
        {"short_usbmon_record", pcap_file(LINKTYPE_USB_LINUX_MMAPPED, {Bytes(20, 0)}),
         "record 1 is 20 bytes, shorter than the 64-byte usbmon header"},
        {"short_usbmon_189_record", pcap_file(LINKTYPE_USB_LINUX, {Bytes(47, 0)}),
         "record 1 is 47 bytes, shorter than the 48-byte usbmon header"},
        {"short_usbpcap_record", pcap_file(LINKTYPE_USBPCAP, {Bytes(26, 0)}),
         "record 1 is 26 bytes, shorter than the 27-byte USBPcap header"},
        {"usbpcap_header_len_too_long", pcap_file(LINKTYPE_USBPCAP, {usbpcap_record(200)}),
         "record 1 has a USBPcap header length of 200 bytes"},
        {"usbpcap_header_len_too_short", pcap_file(LINKTYPE_USBPCAP, {usbpcap_record(10)}),
         "record 1 has a USBPcap header length of 10 bytes"},
        {"no_records", pcap_file(LINKTYPE_USBPCAP, {}), "no USB transfers"},
    };
}

TEST(BadRecordingFiles, EachIsRefusedWithOneLineNamingTheFileAndTheFault)
{
    for (const BadFile &bad : bad_files()) {
        SCOPED_TRACE(bad.name);
        std::string path = scratch_path(std::string("bad_") + bad.name + ".pcap"), error;
        write_file(path, bad.contents);
        Recording recording;
        recording.operations.resize(1);  // a failed read leaves nothing behind
        EXPECT_FALSE(read_recording(path, recording, error));
        EXPECT_EQ(0u, error.rfind(path + ": ", 0)) << error;
        EXPECT_NE(std::string::npos, error.find(bad.says)) << error;
        EXPECT_EQ(std::string::npos, error.find('\n')) << error;
        EXPECT_TRUE(recording.operations.empty());
    }
}

TEST(BadRecordingFiles, AMissingFileIsNamed)
{
    std::string path = scratch_path("no_such_file.pcap"), error;
    std::remove(path.c_str());
    Recording recording;
    EXPECT_FALSE(read_recording(path, recording, error));
    EXPECT_EQ(path + ": cannot open the file", error);
}

// A data length that claims more than the record holds gives what the record
// holds, not a read past its end.
TEST(BadRecordingFiles, DataLengthBeyondTheRecordIsBoundedByIt)
{
    Bytes completion = usbpcap_record(27);
    completion[16] = 1;                     // info: on the way back
    completion[23] = 0xff;                  // data length 0xff...: far more than follows
    completion[24] = completion[25] = 0xff;
    completion.insert(completion.end(), {1, 2, 3});
    std::string path = scratch_path("lying_data_length.pcap"), error;
    write_file(path, pcap_file(LINKTYPE_USBPCAP, {usbpcap_record(27), completion}));
    Recording recording;
    ASSERT_TRUE(read_recording(path, recording, error)) << error;
    ASSERT_EQ(1u, recording.operations.size());
    EXPECT_EQ((Bytes{1, 2, 3}), recording.operations[0].in);
}

// --- statuses as other hosts record them ---

// A usbmon (link type 220) event of a bulk read on 0x81 of URB `id`.
Bytes usbmon_event(char event, uint64_t id, int32_t status)
{
    Bytes r;
    put_le(r, id, 8);
    r.push_back(static_cast<uint8_t>(event));
    r.push_back(3);     // bulk
    r.push_back(0x81);  // endpoint
    r.push_back(ADDRESS);
    put_le(r, BUS, 2);
    r.push_back('-');   // no setup
    r.push_back(event == 'S' ? '<' : 0);
    put_le(r, 0, 8);    // ts_sec
    put_le(r, 0, 4);    // ts_usec
    put_le(r, static_cast<uint32_t>(status), 4);
    put_le(r, 512, 4);  // urb_len
    put_le(r, 0, 4);    // data_len
    r.resize(64, 0);    // setup, interval, start_frame, xfer_flags, ndesc
    return r;
}

// A read's status as Linux (negative errno) and as Windows (USBD_STATUS)
// record it, beyond the ones write_recording uses.
struct RecordedStatus {
    const char *what;
    int32_t code;  // errno, or USBD_STATUS bits
    UrbStatus status;
};

TEST(RecordedStatuses, UsbmonErrnoValuesMapToWhatTheHostSaw)
{
    const RecordedStatus table[] = {
        {"-EREMOTEIO, a short read", -121, UrbStatus::ok},
        {"-ENOENT, unlinked synchronously", -2, UrbStatus::cancelled},
        {"-ENODEV", -19, UrbStatus::no_device},
        {"-EILSEQ, a CRC error", -84, UrbStatus::io_error},
        {"-ETIME", -62, UrbStatus::io_error},
        {"an errno nobody knows", -4095, UrbStatus::io_error},
        {"the most negative status", INT32_MIN, UrbStatus::io_error},
    };
    for (const RecordedStatus &row : table) {
        SCOPED_TRACE(row.what);
        std::string path = scratch_path("usbmon_status.pcap"), error;
        write_file(path, pcap_file(LINKTYPE_USB_LINUX_MMAPPED,
                                   {usbmon_event('S', 7, -115), usbmon_event('C', 7, row.code)}));
        Recording recording;
        ASSERT_TRUE(read_recording(path, recording, error)) << error;
        ASSERT_EQ(1u, recording.operations.size());
        EXPECT_TRUE(recording.operations[0].completed);
        EXPECT_STREQ(status_name(row.status), status_name(recording.operations[0].status));
    }
}

TEST(RecordedStatuses, UsbdStatusValuesMapToWhatTheHostSaw)
{
    const RecordedStatus table[] = {
        {"USBD_STATUS_ENDPOINT_HALTED", static_cast<int32_t>(0xC0000030), UrbStatus::stall},
        {"USBD_STATUS_BUFFER_OVERRUN", static_cast<int32_t>(0xC000000C), UrbStatus::overflow},
        {"USBD_STATUS_BABBLE_DETECTED", static_cast<int32_t>(0xC0000012), UrbStatus::overflow},
        {"USBD_STATUS_DATA_UNDERRUN, a short read", static_cast<int32_t>(0xC0000009), UrbStatus::ok},
        {"USBD_STATUS_DEV_NOT_RESPONDING", static_cast<int32_t>(0xC0000005), UrbStatus::io_error},
    };
    for (const RecordedStatus &row : table) {
        SCOPED_TRACE(row.what);
        Bytes completion = usbpcap_record(27);
        completion[10] = static_cast<uint8_t>(row.code);
        completion[11] = static_cast<uint8_t>(row.code >> 8);
        completion[12] = static_cast<uint8_t>(row.code >> 16);
        completion[13] = static_cast<uint8_t>(static_cast<uint32_t>(row.code) >> 24);
        completion[16] = 1;  // info: on the way back
        std::string path = scratch_path("usbpcap_status.pcap"), error;
        write_file(path, pcap_file(LINKTYPE_USBPCAP, {usbpcap_record(27), completion}));
        Recording recording;
        ASSERT_TRUE(read_recording(path, recording, error)) << error;
        ASSERT_EQ(1u, recording.operations.size());
        EXPECT_TRUE(recording.operations[0].completed);
        EXPECT_STREQ(status_name(row.status), status_name(recording.operations[0].status));
    }
}

}  // namespace
