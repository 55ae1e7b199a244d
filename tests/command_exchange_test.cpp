// The command exchange on its own: the tool's source compiled into this test,
// with the one libusb call it makes replaced by a recorder, so every length
// and both failure paths can be driven directly.
#include <libusb.h>

#include <gtest/gtest.h>

#include <vector>

#include "capture_run.h"

#define USB_GRAB4_ENTRY_POINT usb_grab4_main
#include "../src/usb_grab4.cpp"
#undef USB_GRAB4_ENTRY_POINT

namespace {

struct BulkCall {
    unsigned char endpoint;
    std::vector<unsigned char> out;  // OUT: the bytes sent
    int length;
    unsigned timeout;
};

std::vector<BulkCall> calls;
int out_status = 0;
int in_status = 0;

}  // namespace

// Defined here, this wins over libusb's own for the tool's code.
int libusb_bulk_transfer(libusb_device_handle *, unsigned char endpoint, unsigned char *data,
                         int length, int *transferred, unsigned int timeout)
{
    bool in = endpoint & LIBUSB_ENDPOINT_IN;
    calls.push_back({endpoint, in ? std::vector<unsigned char>{}
                                  : std::vector<unsigned char>(data, data + length),
                     length, timeout});
    *transferred = in ? 0 : length;
    return in ? in_status : out_status;
}

namespace {

using Bytes = std::vector<unsigned char>;

struct EncodingCase {
    const char *name;
    uint32_t word;
    uint32_t second;
    int length;
    Bytes wire;
};

void PrintTo(const EncodingCase &c, std::ostream *os) { *os << c.name; }

class CommandEncoding : public ::testing::TestWithParam<EncodingCase> {
protected:
    void SetUp() override
    {
        calls.clear();
        out_status = in_status = 0;
    }
};

TEST_P(CommandEncoding, SendsTheWordLittleEndianThenReadsTheReply)
{
    const EncodingCase &c = GetParam();
    EXPECT_EQ(sendcmd(nullptr, c.word, c.second, c.length), 0);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].endpoint, 0x03);
    EXPECT_EQ(calls[0].out, c.wire);
    EXPECT_EQ(calls[0].timeout, 2000u);
    EXPECT_EQ(calls[1].endpoint, 0x82);
    EXPECT_EQ(calls[1].length, 4096);
    EXPECT_EQ(calls[1].timeout, 2000u);
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, CommandEncoding,
    ::testing::Values(
        EncodingCase{"word_alone", emulated_module::CMD_6B, 0, 4, {0x6B, 0xB6, 0xB6, 0x6B}},
        EncodingCase{"second_word_not_sent_with_length_4", emulated_module::CMD_6C, 0xDEADBEEF, 4,
                     {0x6C, 0xB6, 0xB6, 0x6B}},
        EncodingCase{"zero_second_word", emulated_module::CMD_72, 0, 8,
                     {0x72, 0xB6, 0xB6, 0x6B, 0, 0, 0, 0}},
        EncodingCase{"second_word_little_endian", emulated_module::CMD_72, 0x11223344, 8,
                     {0x72, 0xB6, 0xB6, 0x6B, 0x44, 0x33, 0x22, 0x11}},
        EncodingCase{"length_5_pads_with_zero", emulated_module::CMD_73, 0xFFFFFFFF, 5,
                     {0x73, 0xB6, 0xB6, 0x6B, 0}},
        EncodingCase{"length_7_pads_with_zero", emulated_module::CMD_73, 0xFFFFFFFF, 7,
                     {0x73, 0xB6, 0xB6, 0x6B, 0, 0, 0}},
        EncodingCase{"length_0_sends_nothing", emulated_module::CMD_74, 0, 0, {}}),
    [](const auto &info) { return std::string(info.param.name); });

// One call of libusb_bulk_transfer as the test expects it.
struct ExpectedCall {
    unsigned char endpoint;
    int length;
    unsigned timeout;
};

const ExpectedCall COMMAND_CALL = {0x03, 4, 2000};
const ExpectedCall REPLY_CALL = {0x82, 4096, 2000};

struct FailureCase {
    const char *name;
    int length;      // the command's length
    int out_status;  // what sending the command returns
    int in_status;   // what reading the reply returns
    int returned;    // what sendcmd returns
    std::vector<ExpectedCall> calls;
};

void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

class CommandFailure : public ::testing::TestWithParam<FailureCase> {
protected:
    void SetUp() override { calls.clear(); }
};

TEST_P(CommandFailure, ReturnsTheFailureAndMakesOnlyTheCallsBeforeIt)
{
    const FailureCase &c = GetParam();
    out_status = c.out_status;
    in_status = c.in_status;
    EXPECT_EQ(sendcmd(nullptr, emulated_module::CMD_6B, 0, c.length), c.returned);
    ASSERT_EQ(calls.size(), c.calls.size());
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE("call " + std::to_string(i));
        EXPECT_EQ(calls[i].endpoint, c.calls[i].endpoint);
        EXPECT_EQ(calls[i].length, c.calls[i].length);
        EXPECT_EQ(calls[i].timeout, c.calls[i].timeout);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, CommandFailure,
    ::testing::Values(
        // A length outside the 8-byte buffer is refused without a transfer.
        FailureCase{"length_9_is_refused", 9, 0, 0, LIBUSB_ERROR_INVALID_PARAM, {}},
        FailureCase{"negative_length_is_refused", -1, 0, 0, LIBUSB_ERROR_INVALID_PARAM, {}},
        // A failed command returns its status and reads no reply.
        FailureCase{"stalled_command", 4, LIBUSB_ERROR_PIPE, 0, LIBUSB_ERROR_PIPE, {COMMAND_CALL}},
        FailureCase{"command_not_taken", 4, LIBUSB_ERROR_TIMEOUT, 0, LIBUSB_ERROR_TIMEOUT,
                    {COMMAND_CALL}},
        // A failed reply read is passed through.
        FailureCase{"reply_times_out", 4, 0, LIBUSB_ERROR_TIMEOUT, LIBUSB_ERROR_TIMEOUT,
                    {COMMAND_CALL, REPLY_CALL}},
        FailureCase{"reply_endpoint_stalls", 4, 0, LIBUSB_ERROR_PIPE, LIBUSB_ERROR_PIPE,
                    {COMMAND_CALL, REPLY_CALL}}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
