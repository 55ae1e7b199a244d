// The input format of fuzz_grab: a list of records that say what the stand-in
// camera module sends on its frame endpoint and how it answers each read.
// make_corpus writes inputs with the Writer (from the stream-shapes table),
// fuzz_grab reads them with the Reader; both are here, beside the one
// description of the records.
//
// The low three bits of a record's first byte are its tag (the other bits are
// ignored, so every byte a mutation produces begins some record).  Multi-byte
// fields are little-endian; a field cut off by the end of the input reads as
// zero.
//
// Records that push bytes or set a delay are taken as they come until one that
// answers a read (READ, READ_ALL, FAIL).  When the records are used up, the
// module sends what it still holds, as much as each read asks for, and after
// that every read times out, so every grab ends.  The module holds at most
// 1 MiB per input; bytes pushed beyond that are dropped.
//
// One input drives up to four grab() calls in a row, as one capture run does,
// on one stream: a grab starts reading where the one before stopped.  A further
// grab starts only while records or held bytes are left.

#ifndef USB_GRAB4_FUZZ_GRAB_INPUT_H
#define USB_GRAB4_FUZZ_GRAB_INPUT_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace grab_input {

enum Tag : uint8_t {
    // u8 n, then n bytes: the module gets them to send.
    PUSH_BYTES = 0,
    // u32 data_len, u16 payload, u32 cnt, u8 type, u16 avg_hint: the module
    // gets a frame as the module model builds it (make_frame): the sync
    // bytes, cnt (LE32), data_len (LE32), type, the other header bytes with
    // avg_hint (LE16), then `payload` data bytes.  WHOLE_PAYLOAD means
    // exactly data_len bytes (up to 0xFFFF), so that a frame stays whole when
    // a mutation changes its data_len.
    PUSH_FRAME = 1,
    // u16 n, u8 value: the module gets n copies of value.
    PUSH_REPEAT = 2,
    // The module gets the four sync bytes alone.
    PUSH_SYNC = 3,
    // u16 d: the module answers the next read after d tenths of a millisecond
    // (up to 6.5 s).  If that is not less than the read's time-out, the read
    // times out instead: the answering record is used up, the held bytes stay.
    DELAY = 4,
    // u16 n: one read completes with the next min(n, bytes held, length asked)
    // bytes; n = 0 or a module that holds nothing gives a zero-length read.
    READ = 5,
    // One read completes with as many held bytes as the length asked allows.
    READ_ALL = 6,
    // u8 which, u16 n: one read fails with the status FailKind(which %
    // FAIL_KINDS).  The next min(n, held, length asked) bytes are written to
    // the buffer and reported as transferred, as libusb does for a time-out
    // that caught part of a transfer, and are gone from the module.  A
    // time-out takes the read's whole time-out.
    FAIL = 7,
};
constexpr uint8_t TAG_MASK = 7;

// PUSH_FRAME's payload field: this value means "exactly data_len bytes".
constexpr uint16_t WHOLE_PAYLOAD = 0xFFFF;

// FAIL's status, by its `which` field modulo FAIL_KINDS.
enum FailKind : uint8_t {
    FAIL_TIMEOUT = 0,
    FAIL_IO,
    FAIL_OVERFLOW,
    FAIL_NO_DEVICE,
    FAIL_PIPE,
    FAIL_INTERRUPTED,
    FAIL_BUSY,
    FAIL_NO_MEM,
    FAIL_OTHER,
    FAIL_KINDS
};

// One decoded record; only its tag's fields are set.
struct Record {
    Tag tag = PUSH_BYTES;
    const uint8_t *bytes = nullptr;  // PUSH_BYTES: the bytes, `count` of them
    uint32_t count = 0;              // PUSH_BYTES, PUSH_REPEAT, READ, FAIL: n
    uint32_t data_len = 0;           // PUSH_FRAME
    uint16_t payload = 0;            // PUSH_FRAME
    uint32_t cnt = 0;                // PUSH_FRAME
    uint8_t type = 0;                // PUSH_FRAME
    uint16_t avg_hint = 0;           // PUSH_FRAME
    uint8_t value = 0;               // PUSH_REPEAT
    uint16_t delay = 0;              // DELAY, in tenths of a millisecond
    FailKind fail = FAIL_TIMEOUT;    // FAIL
};

// Writes an input record by record.
class Writer {
public:
    Writer &push_bytes(const std::vector<uint8_t> &bytes)
    {
        // A record holds at most 255 bytes; longer runs take several.
        size_t at = 0;
        do {
            size_t n = bytes.size() - at < 255 ? bytes.size() - at : 255;
            out_.push_back(PUSH_BYTES);
            out_.push_back(static_cast<uint8_t>(n));
            out_.insert(out_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                        bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
            at += n;
        } while (at < bytes.size());
        return *this;
    }
    Writer &push_frame(uint32_t data_len, uint16_t payload, uint32_t cnt, uint8_t type,
                       uint16_t avg_hint)
    {
        out_.push_back(PUSH_FRAME);
        le32(data_len);
        le16(payload);
        le32(cnt);
        out_.push_back(type);
        le16(avg_hint);
        return *this;
    }
    Writer &push_repeat(uint16_t n, uint8_t value)
    {
        out_.push_back(PUSH_REPEAT);
        le16(n);
        out_.push_back(value);
        return *this;
    }
    Writer &push_sync()
    {
        out_.push_back(PUSH_SYNC);
        return *this;
    }
    Writer &delay(uint16_t tenths_of_ms)
    {
        out_.push_back(DELAY);
        le16(tenths_of_ms);
        return *this;
    }
    Writer &read(uint16_t n)
    {
        out_.push_back(READ);
        le16(n);
        return *this;
    }
    Writer &read_all()
    {
        out_.push_back(READ_ALL);
        return *this;
    }
    Writer &fail(FailKind which, uint16_t n = 0)
    {
        out_.push_back(FAIL);
        out_.push_back(which);
        le16(n);
        return *this;
    }
    const std::vector<uint8_t> &bytes() const { return out_; }

private:
    void le16(uint16_t v)
    {
        out_.push_back(static_cast<uint8_t>(v));
        out_.push_back(static_cast<uint8_t>(v >> 8));
    }
    void le32(uint32_t v)
    {
        le16(static_cast<uint16_t>(v));
        le16(static_cast<uint16_t>(v >> 16));
    }
    std::vector<uint8_t> out_;
};

// Reads an input record by record.
class Reader {
public:
    Reader(const uint8_t *data = nullptr, size_t size = 0) : in_(data), size_(size) {}
    bool at_end() const { return pos_ >= size_; }
    // The next record; only while not at_end().
    Record next()
    {
        Record r;
        r.tag = static_cast<Tag>(u8() & TAG_MASK);
        switch (r.tag) {
        case PUSH_BYTES: {
            r.count = u8();
            if (r.count > size_ - pos_)
                r.count = static_cast<uint32_t>(size_ - pos_);
            r.bytes = in_ + pos_;
            pos_ += r.count;
            break;
        }
        case PUSH_FRAME:
            r.data_len = u32();
            r.payload = u16();
            r.cnt = u32();
            r.type = u8();
            r.avg_hint = u16();
            break;
        case PUSH_REPEAT:
            r.count = u16();
            r.value = u8();
            break;
        case PUSH_SYNC:
        case READ_ALL:
            break;
        case DELAY:
            r.delay = u16();
            break;
        case READ:
            r.count = u16();
            break;
        case FAIL:
            r.fail = static_cast<FailKind>(u8() % FAIL_KINDS);
            r.count = u16();
            break;
        }
        return r;
    }

private:
    uint8_t u8() { return pos_ < size_ ? in_[pos_++] : 0; }
    uint16_t u16()
    {
        uint16_t lo = u8();
        return static_cast<uint16_t>(lo | u8() << 8);
    }
    uint32_t u32()
    {
        uint32_t lo = u16();
        return lo | static_cast<uint32_t>(u16()) << 16;
    }
    const uint8_t *in_;
    size_t size_;
    size_t pos_ = 0;
};

}  // namespace grab_input

#endif
