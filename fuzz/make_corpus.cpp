// make_corpus: writes the seed inputs of fuzz_grab (format: grab_input.h)
// into the directory given, one file per run of the stream-shapes table that
// feeds fuzz (tests/stream_shapes.txt, read by emulated_module/stream_shapes.h).
// fuzz/corpus/ in the repository is this program's output (`cmake --build
// build --target regenerate_data` writes it afresh); .ci/fuzz.sh checks that
// it still is.
//
//   make_corpus TABLE DIR
//
// A seed plays its run's shapes in order, one grab each: each shape's pieces
// are pushed to the stand-in module when its grab begins, then its reads are
// answered as the table says, each after its delay.

#include "grab_input.h"
#include "stream_shapes.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

using grab_input::Writer;
namespace model = emulated_module;

namespace {

constexpr size_t MAX_REPEAT = 0xFFFF;
constexpr size_t MAX_READ = 0xFFFF;
constexpr int64_t US_PER_DELAY_UNIT = 100;  // DELAY counts tenths of a millisecond

// A piece as compactly as the records say it: a frame cut at most after its
// header by the stand-in's own frame builder, runs of one value as repeats.
void push_piece(Writer &w, const model::StreamPiece &piece)
{
    using Kind = model::StreamPiece::Kind;
    size_t whole_size = piece.whole().size();
    size_t end = piece.to ? *piece.to : whole_size;
    if (piece.kind == Kind::frame && piece.from == 0 && end >= model::FRAME_HEADER_SIZE) {
        // The header and the first data bytes, up to a sync written into
        // the data or the cut; what comes after, byte for byte.
        size_t plain_end = piece.sync_at ? std::min<size_t>(*piece.sync_at, end) : end;
        if (plain_end >= model::FRAME_HEADER_SIZE) {
            size_t payload = plain_end - model::FRAME_HEADER_SIZE;
            bool whole = payload == piece.data_len && payload < grab_input::WHOLE_PAYLOAD;
            w.push_frame(piece.declared,
                         whole ? grab_input::WHOLE_PAYLOAD : static_cast<uint16_t>(payload),
                         piece.header.cnt, piece.header.type, piece.header.avg_hint);
            model::Bytes all = piece.whole();
            if (plain_end < end)
                w.push_bytes(model::Bytes(all.begin() + static_cast<std::ptrdiff_t>(plain_end),
                                          all.begin() + static_cast<std::ptrdiff_t>(end)));
            return;
        }
    }
    if (piece.kind == Kind::repeat) {
        for (size_t left = piece.content().size(); left > 0;) {
            size_t n = std::min(left, MAX_REPEAT);
            w.push_repeat(static_cast<uint16_t>(n), piece.value);
            left -= n;
        }
        return;
    }
    if (piece.kind == Kind::sync && piece.from == 0 && end == whole_size) {
        w.push_sync();
        return;
    }
    model::Bytes content = piece.content();
    if (!content.empty())
        w.push_bytes(content);
}

grab_input::FailKind fail_kind(model::UrbStatus status)
{
    switch (status) {
    case model::UrbStatus::overflow: return grab_input::FAIL_OVERFLOW;
    case model::UrbStatus::no_device: return grab_input::FAIL_NO_DEVICE;
    case model::UrbStatus::stall: return grab_input::FAIL_PIPE;
    default: return grab_input::FAIL_IO;
    }
}

bool seed_of(const model::ShapeRun &run, Writer &w, std::string &error)
{
    for (const model::StreamShape &shape : run.shapes) {
        for (const model::StreamPiece &piece : shape.stream)
            push_piece(w, piece);
        for (const model::ShapeRead &read : shape.reads) {
            if (read.delay_us)
                w.delay(static_cast<uint16_t>(*read.delay_us / US_PER_DELAY_UNIT));
            if (read.count > MAX_READ) {
                error = shape.name + ": a read of " + std::to_string(read.count) +
                        " bytes does not fit a record";
                return false;
            }
            uint16_t n = static_cast<uint16_t>(read.count);
            switch (read.kind) {
            case model::ShapeRead::Kind::bytes: w.read(n); break;
            case model::ShapeRead::Kind::rest: w.read_all(); break;
            case model::ShapeRead::Kind::zero: w.read(0); break;
            case model::ShapeRead::Kind::timeout:
                // A late answer times the read out; without a delay, the
                // module fails it as a time-out.
                if (read.delay_us && read.count == 0)
                    w.read_all();
                else
                    w.fail(grab_input::FAIL_TIMEOUT, n);
                break;
            case model::ShapeRead::Kind::error: w.fail(fail_kind(read.error), n); break;
            }
        }
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s TABLE DIR\n", argv[0]);
        return 2;
    }
    std::vector<model::ShapeRun> runs;
    std::string error;
    if (!model::read_stream_shapes(argv[1], runs, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    for (const model::ShapeRun &run : runs) {
        if (!run.first().feeds_fuzz)
            continue;
        Writer w;
        if (!seed_of(run, w, error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        std::string path = std::string(argv[2]) + "/" + run.name;
        std::FILE *f = std::fopen(path.c_str(), "wb");
        const std::vector<uint8_t> &bytes = w.bytes();
        if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() ||
            std::fclose(f) != 0) {
            std::perror(path.c_str());
            return 1;
        }
    }
    return 0;
}
