#include "stand_in_module.h"

#include "module_model.h"

#include <libusb.h>

#include <cstring>

namespace fuzz_grab {

using namespace grab_input;
using emulated_module::FRAME_SYNC;

namespace {

constexpr size_t HELD_LIMIT = size_t{1} << 20;
constexpr int64_t NS_PER_MS = 1000 * 1000;
constexpr int64_t DELAY_UNIT_NS = 100 * 1000;  // DELAY counts tenths of a millisecond

constexpr int FAIL_STATUS[FAIL_KINDS] = {
    LIBUSB_ERROR_TIMEOUT,   LIBUSB_ERROR_IO,   LIBUSB_ERROR_OVERFLOW,
    LIBUSB_ERROR_NO_DEVICE, LIBUSB_ERROR_PIPE, LIBUSB_ERROR_INTERRUPTED,
    LIBUSB_ERROR_BUSY,      LIBUSB_ERROR_NO_MEM, LIBUSB_ERROR_OTHER};

}  // namespace

void StandInModule::reset(const uint8_t *data, size_t size)
{
    records_ = Reader(data, size);
    held_.clear();  // keeps its memory: fewer allocations, more runs a second
    head_ = 0;
    pushed_ = 0;
}

ReadAnswer StandInModule::answer(unsigned char *data, size_t length, unsigned timeout_ms)
{
    // The records up to the one that answers this read.
    Record record;
    bool answered = false;
    unsigned delay_tenths = 0;
    while (!answered && !records_.at_end()) {
        record = records_.next();
        switch (record.tag) {
        case PUSH_BYTES: push(record.bytes, record.count); break;
        case PUSH_FRAME: push_frame(record); break;
        case PUSH_REPEAT: held_.insert(held_.end(), room(record.count), record.value); break;
        case PUSH_SYNC: push(FRAME_SYNC, sizeof FRAME_SYNC); break;
        case DELAY: delay_tenths = record.delay; break;
        case READ:
        case READ_ALL:
        case FAIL: answered = true; break;
        }
    }

    ReadAnswer result;
    result.records_used_up = !answered;
    int64_t timeout_ns = static_cast<int64_t>(timeout_ms) * NS_PER_MS;
    int64_t delay_ns = static_cast<int64_t>(delay_tenths) * DELAY_UNIT_NS;
    if (delay_ns >= timeout_ns) {
        result.status = LIBUSB_ERROR_TIMEOUT;
        SimulatedClock::now_ns += timeout_ns;
        return result;
    }

    // With the records used up, the module sends what it holds, then nothing.
    size_t most = SIZE_MAX;
    if (answered && record.tag != READ_ALL)
        most = record.count;
    if (answered && record.tag == FAIL)
        result.status = FAIL_STATUS[record.fail];
    else if (!answered && held() == 0)
        result.status = LIBUSB_ERROR_TIMEOUT;

    size_t n = most < held() ? most : held();
    if (n > length)
        n = length;
    if (n > 0)
        std::memcpy(data, held_.data() + head_, n);
    head_ += n;
    result.transferred = n;
    SimulatedClock::now_ns += result.status == LIBUSB_ERROR_TIMEOUT ? timeout_ns : delay_ns;
    return result;
}

size_t StandInModule::room(size_t n)
{
    if (n > HELD_LIMIT - pushed_)
        n = HELD_LIMIT - pushed_;
    pushed_ += n;
    return n;
}

void StandInModule::push(const uint8_t *bytes, size_t n)
{
    held_.insert(held_.end(), bytes, bytes + room(n));
}

// The stand-in's byte loops are the harness, not grab(): they are left out of
// the coverage that steers the fuzzer.  The frame is the model's, as every
// other harness builds it.
__attribute__((no_sanitize("coverage"))) void StandInModule::push_frame(const Record &frame)
{
    emulated_module::FrameHeader header;
    header.cnt = frame.cnt;
    header.type = frame.type;
    header.avg_hint = frame.avg_hint;
    uint32_t payload = frame.payload == WHOLE_PAYLOAD
                           ? (frame.data_len < 0xFFFF ? frame.data_len : 0xFFFF)
                           : frame.payload;
    emulated_module::Bytes bytes = emulated_module::make_frame(header, payload, frame.data_len);
    push(bytes.data(), bytes.size());
}

}  // namespace fuzz_grab
