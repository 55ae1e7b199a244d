/*
 * Reads a text table of stream shapes into ShapeRuns and turns each run into the reads the
 * emulated module gives. The Reader goes line by line. A 'run' line closes the previous run and
 * starts a new one; finish_run checks the closed run and resolves its stores. A 'shape' line adds
 * a shape, and 'key: value' lines fill it through set(). Each run's pieces are laid end to end in
 * one Layout so that stores can name its bytes. emulated_reads() plays a run's pieces and reads as
 * FrameReads.
 */
#include "stream_shapes.h"

#include <algorithm>
#include <cstdio>
#include <cctype>
#include <cmath>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

namespace emulated_module {

namespace {

// The header of the k-th frame of a run (from 1): every byte of cnt and
// avg_hint a different one, so that a field read in the wrong byte order
// shows.
FrameHeader run_frame_header(uint32_t k)
{
    // With k = 1 this gives cnt 0x01020301, type 0xFE and avg_hint 0xA101. The frame count
    // restarts only at a run line, so k keeps rising from one shape of a run to the next.
    return FrameHeader{0x01020300u + k, 0xFE, static_cast<uint16_t>(0xA100u + k)};
}

// The same limit is checked in read(), and the reserve there relies on it to keep shape addresses
// stable for pending stores.
constexpr size_t MAX_SHAPES_PER_RUN = 4;

std::string trim(const std::string &text)
{
    // Only spaces and tabs are trimmed; text made only of them gives an empty string.
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos)
        return "";
    size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

// Splits at `separator` outside parentheses and brackets.
std::vector<std::string> split_top(const std::string &text, char separator)
{
    std::vector<std::string> parts;
    std::string part;
    // depth is opening minus closing brackets of either kind, so '(a, b)' stays one part when
    // splitting at ','. With separator ' ', any whitespace splits. Empty parts are dropped.
    int depth = 0;
    for (char c : text) {
        if (c == '(' || c == '[')
            ++depth;
        if (c == ')' || c == ']')
            --depth;
        if (depth == 0 && (separator == ' ' ? std::isspace(static_cast<unsigned char>(c)) != 0
                                            : c == separator)) {
            if (!trim(part).empty())
                parts.push_back(trim(part));
            part.clear();
        } else {
            part += c;
        }
    }
    if (!trim(part).empty())
        parts.push_back(trim(part));
    return parts;
}

bool number(const std::string &text, size_t &value)
{
    if (text.empty())
        return false;
    size_t used = 0;
    try {
        // Base 0 takes decimal, 0x hex and leading-zero octal, so '010' is 8. Text that does not
        // parse throws and gives false, and trailing characters fail the used check.
        unsigned long long parsed = std::stoull(text, &used, 0);
        value = static_cast<size_t>(parsed);
    } catch (...) {
        return false;
    }
    return used == text.size();
}

// "a b (c d)*2 e*3" -> a b c d c d e e e
bool expand(const std::string &text, std::vector<std::string> &tokens, std::string &error)
{
    for (const std::string &item : split_top(text, ' ')) {
        std::string body = item;
        size_t times = 1;
        size_t star = item.rfind('*');
        // The last '*' is a repetition only when no ')' follows it. So '(a b)*2' gives body '(a
        // b)' repeated twice, while in '(a*2 b)' the star is left for the inner expansion.
        if (star != std::string::npos && item.find(')', star) == std::string::npos) {
            if (!number(item.substr(star + 1), times)) {
                error = "a repetition that is not '*N': " + item;
                return false;
            }
            body = item.substr(0, star);
        }
        std::vector<std::string> inner;
        // A parenthesised body expands recursively, so nested groups such as '((a)*2 b)*3' work;
        // anything else is one token as written.
        if (body.size() >= 2 && body.front() == '(' && body.back() == ')') {
            if (!expand(body.substr(1, body.size() - 2), inner, error))
                return false;
        } else {
            inner.push_back(body);
        }
        // 'x*0' adds no tokens.
        for (size_t i = 0; i < times; ++i)
            tokens.insert(tokens.end(), inner.begin(), inner.end());
    }
    return true;
}

bool parse_piece(const std::string &text, uint32_t &frames, StreamPiece &piece,
                 std::string &error)
{
    std::string rest = text;
    size_t equals = rest.find('=');
    // Text before '=' is a label only when the '=' comes before any '(', so 'bg=frame(10)' is
    // labelled. With no '(' at all, find gives npos and any '=' counts.
    if (equals != std::string::npos && equals < rest.find('(')) {
        piece.label = trim(rest.substr(0, equals));
        rest = trim(rest.substr(equals + 1));
    }
    // A cut: [from:to], either end may be left out.
    if (!rest.empty() && rest.back() == ']') {
        // The cut is stripped before the kind is parsed: 'frame(8)[4:]' sets from to 4 and leaves
        // to unset.
        size_t open = rest.rfind('[');
        size_t colon = rest.find(':', open);
        if (open == std::string::npos || colon == std::string::npos) {
            error = "a cut that is not [from:to]: " + text;
            return false;
        }
        std::string from = trim(rest.substr(open + 1, colon - open - 1));
        std::string to = trim(rest.substr(colon + 1, rest.size() - colon - 2));
        size_t value = 0;
        if (!from.empty()) {
            if (!number(from, value)) {
                error = "a cut that is not [from:to]: " + text;
                return false;
            }
            piece.from = value;
        }
        if (!to.empty()) {
            if (!number(to, value)) {
                error = "a cut that is not [from:to]: " + text;
                return false;
            }
            piece.to = value;
        }
        rest = trim(rest.substr(0, open));
    }
    // Without '(', the whole rest is the kind and it has no arguments, as for 'sync'.
    std::string kind = rest, arguments;
    size_t paren = rest.find('(');
    if (paren != std::string::npos) {
        if (rest.back() != ')') {
            error = "no ')' after the arguments: " + text;
            return false;
        }
        kind = trim(rest.substr(0, paren));
        arguments = rest.substr(paren + 1, rest.size() - paren - 2);
    }
    std::vector<std::string> args = split_top(arguments, ',');
    size_t value = 0;
    // The first argument is the data length, which is also the declared length unless a later
    // 'declares N' changes it.
    if (kind == "frame" && !args.empty() && number(args[0], value)) {
        piece.kind = StreamPiece::Kind::frame;
        piece.header = run_frame_header(++frames);
        piece.data_len = piece.declared = static_cast<uint32_t>(value);
        for (size_t i = 1; i < args.size(); ++i) {
            std::istringstream words(args[i]);
            std::string word, second;
            words >> word;
            // 'declares 5000' reads a word and then the amount; 'sync at 12' reads 'sync', then
            // 'at' into second, then 12.
            if (word == "sync")
                words >> second;  // "sync at X"
            std::string amount;
            words >> amount;
            if (!number(amount, value) || !(word == "declares" || second == "at")) {
                error = "a frame's argument is 'declares N' or 'sync at X': " + args[i];
                return false;
            }
            if (word == "declares")
                piece.declared = static_cast<uint32_t>(value);
            else
                piece.sync_at = static_cast<uint32_t>(value);
        }
    } else if (kind == "bytes" && args.size() == 2 && number(args[0], piece.count) &&
               number(args[1], value) && value <= 0xFF) {
        piece.kind = StreamPiece::Kind::repeat;
        piece.value = static_cast<uint8_t>(value);
    } else if (kind == "sync" && args.empty()) {
        piece.kind = StreamPiece::Kind::sync;
    } else if (kind == "hex" && args.size() == 1) {
        piece.kind = StreamPiece::Kind::literal;
        std::istringstream words(args[0]);
        for (std::string word; words >> word;) {
            // Bytes are written without a prefix, so 'hex(ff 00)' gives 0xFF, 0x00; '0x' is added
            // before the base-0 parse.
            if (!number("0x" + word, value) || value > 0xFF) {
                error = "not a hex byte: " + word;
                return false;
            }
            piece.bytes.push_back(static_cast<uint8_t>(value));
        }
    } else {
        error = "a piece is frame(N[, declares D][, sync at X]), bytes(N, V), sync or "
                "hex(..): " + text;
        return false;
    }
    // The cut is checked against the uncut piece. from may equal its size, which gives an empty
    // cut, and to must lie between from and that size.
    size_t size = piece.whole().size();
    if (piece.from > size || (piece.to && (*piece.to > size || *piece.to < piece.from))) {
        error = "a cut past the piece's " + std::to_string(size) + " bytes: " + text;
        return false;
    }
    return true;
}

bool parse_read(const std::string &token, ShapeRead &read, std::string &error)
{
    std::string kind = token, amount;
    size_t slash = token.find('/');
    if (slash != std::string::npos) {
        kind = token.substr(0, slash);
        amount = token.substr(slash + 1);
    }
    static const std::map<std::string, UrbStatus> errors = {
        {"io", UrbStatus::io_error},
        {"overflow", UrbStatus::overflow},
        {"pipe", UrbStatus::stall},
        {"no_device", UrbStatus::no_device},
    };
    // A plain number is a data read of that many bytes. A token such as 'io/4' fails this parse
    // because of its slash and goes on to the named kinds.
    if (number(token, read.count)) {
        read.kind = ShapeRead::Kind::bytes;
        if (read.count == 0) {
            error = "a read of 0 bytes is 'zero'";
            return false;
        }
        return true;
    }
    if (token == "rest") {
        read.kind = ShapeRead::Kind::rest;
        return true;
    }
    if (token == "zero") {
        read.kind = ShapeRead::Kind::zero;
        return true;
    }
    // On a timeout or error, the '/N' amount is how many held bytes emulated_reads() drops.
    // Without it, count keeps its prior value.
    if (kind == "timeout") {
        read.kind = ShapeRead::Kind::timeout;
    } else if (errors.count(kind) != 0) {
        read.kind = ShapeRead::Kind::error;
        read.error = errors.at(kind);
    } else {
        error = "a read is N, rest, zero, timeout[/N], io[/N], overflow[/N], pipe[/N] or "
                "no_device[/N]: " + token;
        return false;
    }
    if (!amount.empty() && !number(amount, read.count)) {
        error = "what a failed read takes is a number: " + token;
        return false;
    }
    return true;
}

// The bytes of `run`'s stream, row after row, and where each piece starts.
struct Layout {
    // The run's pieces after their cuts, in order across all its shapes; labelled maps each label
    // to its piece's cut bytes, for stores that name a label.
    Bytes stream;
    std::map<std::string, Bytes> labelled;
};

struct Reader {
    Reader(std::vector<ShapeRun> &runs_read, std::string &error_text)
        : runs(runs_read), error(error_text)
    {
    }

    std::vector<ShapeRun> &runs;
    std::string &error;
    int line_number = 0;
    uint32_t frames_in_run = 0;
    size_t shape_stream_at = 0;  // where the current shape's stream begins in the run's
    std::set<std::string> run_names, shape_names;
    Layout layout;
    // Per shape, the raw text of `stores` and where the shape's own stream
    // begins in the run's, resolved once the run is complete.
    struct PendingStores {
        // Points into run.shapes, which the reserve in read() keeps from moving while the run
        // grows.
        StreamShape *shape;
        std::string text;
        size_t stream_at;
    };
    std::vector<PendingStores> pending_stores;

    // Always returns false, so callers can write 'return fail(...)'. The message uses the current
    // line_number, which finish_run sets to a shape's own line before failing for it.
    bool fail(const std::string &why)
    {
        error = "line " + std::to_string(line_number) + ": " + why;
        return false;
    }

    bool finish_run()
    {
        // Before the first run line there is nothing to finish.
        if (runs.empty())
            return true;
        ShapeRun &run = runs.back();
        if (run.shapes.empty())
            return fail("run " + run.name + " has no shape");
        for (const StreamShape &shape : run.shapes) {
            const StreamShape &first = run.first();
            // Every shape of a run must feed the same checks as the first shape.
            if (shape.feeds_tool != first.feeds_tool || shape.feeds_replay != first.feeds_replay ||
                shape.feeds_dissector != first.feeds_dissector ||
                shape.feeds_fuzz != first.feeds_fuzz)
                return fail("the shapes of run " + run.name + " feed different checks");
            if (shape.feeds_tool && !shape.held_before_reads)
                return fail(shape.name + " feeds the tool but says no held_before_reads");
            // held_before_reads may be shorter than reads, but never longer.
            if (shape.held_before_reads && shape.held_before_reads->size() > shape.reads.size())
                return fail(shape.name + ": more held_before_reads than reads");
            for (const ShapeRead &read : shape.reads)
                if (read.delay_us && shape.feeds_tool)
                    return fail(shape.name + " has delays: it runs on a simulated clock, and "
                                             "feeds fuzz alone");
        }
        // Stores resolve only here, because a range may reach into bytes pushed by later shapes of
        // the run. With stream_at 100, '4..20' takes bytes 104 to 119 of the run's stream. Text
        // that is neither a valid range nor a label fails.
        for (auto &[shape, text, stream_at] : pending_stores) {
            if (text == "nothing")
                continue;
            size_t dots = text.find("..");
            size_t from = 0, to = 0;
            if (dots != std::string::npos && number(text.substr(0, dots), from) &&
                number(text.substr(dots + 2), to) && from <= to &&
                stream_at + to <= layout.stream.size()) {
                auto begin = layout.stream.begin() + static_cast<std::ptrdiff_t>(stream_at);
                shape->stores = Bytes(begin + static_cast<std::ptrdiff_t>(from),
                                      begin + static_cast<std::ptrdiff_t>(to));
            } else if (layout.labelled.count(text) != 0) {
                shape->stores = layout.labelled.at(text);
            } else {
                line_number = shape->line;
                return fail("stores is nothing, a piece's label or FROM..TO of the shape's "
                            "stream: " + text);
            }
            // Only shapes whose stores is something other than 'nothing' reach this, so such a
            // shape may not also name a read error.
            if (!shape->read_error.empty()) {
                line_number = shape->line;
                return fail(shape->name + " stores a frame and names a read error");
            }
        }
        pending_stores.clear();
        return emulated_reads_fit(run);
    }

    // Every read of a run takes bytes the module holds at that point.
    bool emulated_reads_fit(const ShapeRun &run)
    {
        // Walks the shapes in order, adding each shape's pushed bytes before its reads. A 'rest'
        // read wants nothing and takes all that is held. A shape pushing 10 bytes with reads '4 4
        // 4' fails on the third read, which wants 4 bytes of the 2 left.
        size_t pushed = 0, taken = 0;
        for (const StreamShape &shape : run.shapes) {
            for (const StreamPiece &piece : shape.stream)
                pushed += piece.content().size();
            for (const ShapeRead &read : shape.reads) {
                size_t wanted = read.kind == ShapeRead::Kind::rest ? 0 : read.count;
                if (taken + wanted > pushed) {
                    line_number = shape.line;
                    return fail(shape.name + ": a read takes " + std::to_string(wanted) +
                                " bytes, the module holds " + std::to_string(pushed - taken));
                }
                taken = read.kind == ShapeRead::Kind::rest ? pushed : taken + wanted;
            }
        }
        return true;
    }

    bool set(StreamShape &shape, const std::string &key, const std::string &value)
    {
        std::vector<std::string> tokens;
        if (key == "feeds") {
            for (const std::string &check : split_top(value, ' ')) {
                bool *flag = check == "tool"        ? &shape.feeds_tool
                             : check == "replay"    ? &shape.feeds_replay
                             : check == "dissector" ? &shape.feeds_dissector
                             : check == "fuzz"      ? &shape.feeds_fuzz
                                                    : nullptr;
                if (flag == nullptr)
                    return fail("feeds names tool, replay, dissector and fuzz: " + check);
                *flag = true;
            }
            // Checked after every name is set, so the order of names on the line does not matter.
            if ((shape.feeds_replay || shape.feeds_dissector) && !shape.feeds_tool)
                return fail("replay and dissector check the tool's run: they need tool");
        } else if (key == "stream") {
            // '-' leaves the shape without bytes of its own; it reads what earlier shapes left.
            if (value == "-")
                return true;
            for (const std::string &text : split_top(value, ',')) {
                StreamPiece piece;
                if (!parse_piece(text, frames_in_run, piece, error))
                    return fail(error);
                // The cut content, not the whole piece, goes into the layout and under the label,
                // so stores of a label get the cut bytes.
                Bytes content = piece.content();
                if (!piece.label.empty()) {
                    if (layout.labelled.count(piece.label) != 0)
                        return fail("label " + piece.label + " is taken in this run");
                    layout.labelled[piece.label] = content;
                }
                layout.stream.insert(layout.stream.end(), content.begin(), content.end());
                shape.stream.push_back(piece);
            }
        } else if (key == "reads") {
            if (!expand(value, tokens, error))
                return fail(error);
            for (const std::string &token : tokens) {
                ShapeRead read;
                if (!parse_read(token, read, error))
                    return fail(error);
                shape.reads.push_back(read);
            }
        } else if (key == "delays") {
            if (!expand(value, tokens, error))
                return fail(error);
            // Counted against the reads parsed so far, so delays must follow reads in the table.
            // '-' leaves a read without a delay, and '1.5' gives 1500 microseconds.
            if (tokens.size() != shape.reads.size())
                return fail("delays has " + std::to_string(tokens.size()) + " entries for " +
                            std::to_string(shape.reads.size()) + " reads");
            for (size_t i = 0; i < tokens.size(); ++i) {
                if (tokens[i] == "-")
                    continue;
                char *end = nullptr;
                double ms = std::strtod(tokens[i].c_str(), &end);
                if (end == tokens[i].c_str() || *end != '\0' || ms < 0)
                    return fail("a delay is milliseconds or '-': " + tokens[i]);
                shape.reads[i].delay_us = static_cast<int64_t>(std::llround(ms * 1000));
            }
        } else if (key == "stores") {
            // Kept raw with the shape's start in the run's stream; finish_run resolves it once the
            // whole run is known.
            pending_stores.push_back({&shape, value, shape_stream_at});
        } else if (key == "read_error") {
            shape.read_error = value == "-" ? "" : value;
        } else if (key == "held_before_reads") {
            if (!expand(value, tokens, error))
                return fail(error);
            std::vector<uint32_t> held;
            for (const std::string &token : tokens) {
                size_t n = 0;
                if (!number(token, n))
                    return fail("held_before_reads are numbers: " + token);
                held.push_back(static_cast<uint32_t>(n));
            }
            shape.held_before_reads = held;
        } else if (key == "experts") {
            if (value == "-")
                return true;
            for (const std::string &item : split_top(value, ' ')) {
                size_t equals = item.find('=');
                size_t count = 0;
                if (equals == std::string::npos || !number(item.substr(equals + 1), count))
                    return fail("an expert item is name=count: " + item);
                // 'overflow=2' becomes experts["grab4.overflow"] = 2.
                shape.experts["grab4." + item.substr(0, equals)] = count;
            }
        } else {
            return fail("unknown key " + key);
        }
        return true;
    }

    bool read(std::istream &in)
    {
        std::set<std::string> keys_seen;
        for (std::string raw; std::getline(in, raw);) {
            ++line_number;
            // Everything after '#' is a comment, so no value can hold a '#'.
            std::string text = trim(raw.substr(0, raw.find('#')));
            if (text.empty())
                continue;
            if (text.rfind("run ", 0) == 0) {
                // The previous run is checked and its stores resolved before the layout and frame
                // count are replaced for the new run.
                if (!finish_run())
                    return false;
                runs.push_back(ShapeRun{trim(text.substr(4)), {}});
                layout = Layout{};
                frames_in_run = 0;
                if (!run_names.insert(runs.back().name).second)
                    return fail("the name " + runs.back().name + " is taken");
                continue;
            }
            if (runs.empty())
                return fail("a run begins the table");
            ShapeRun &run = runs.back();
            if (text.rfind("shape ", 0) == 0) {
                if (run.shapes.size() == MAX_SHAPES_PER_RUN)
                    return fail("a run has at most 4 shapes, one per grab");
                StreamShape shape;
                shape.name = trim(text.substr(6));
                shape.line = line_number;
                shape_stream_at = layout.stream.size();
                // shape_names is never cleared, so shape names must be unique across the whole
                // file, not just within one run.
                if (!shape_names.insert(shape.name).second)
                    return fail("the name " + shape.name + " is taken");
                // The run's earlier shapes are complete; their addresses stay.
                run.shapes.reserve(MAX_SHAPES_PER_RUN);
                run.shapes.push_back(shape);
                // Keys are unique per shape, not per run.
                keys_seen.clear();
                continue;
            }
            size_t colon = text.find(':');
            if (colon == std::string::npos || run.shapes.empty())
                return fail("expected 'run NAME', 'shape NAME' or 'key: value'");
            std::string key = trim(text.substr(0, colon));
            if (!keys_seen.insert(key).second)
                return fail(key + " given twice");
            if (!set(run.shapes.back(), key, trim(text.substr(colon + 1))))
                return false;
        }
        // The last run has no following run line, so it is checked here.
        return finish_run();
    }
};

}  // namespace

Bytes StreamPiece::whole() const
{
    // The uncut bytes of a piece. For a frame, sync_at overwrites bytes from that offset with the
    // sync bytes, stopping at the frame's end, so a sync placed near the end writes only the bytes
    // that fit.
    switch (kind) {
    case Kind::frame: {
        Bytes frame = make_frame(header, data_len, declared);
        if (sync_at)
            for (size_t i = 0; i < sizeof FRAME_SYNC && *sync_at + i < frame.size(); ++i)
                frame[*sync_at + i] = FRAME_SYNC[i];
        return frame;
    }
    case Kind::repeat: return Bytes(count, value);
    case Kind::sync: return Bytes(std::begin(FRAME_SYNC), std::end(FRAME_SYNC));
    case Kind::literal: return bytes;
    }
    return {};
}

Bytes StreamPiece::content() const
{
    Bytes all = whole();
    // to is clamped to the piece's size and from to that end, so content never reaches past the
    // piece; [4:2] would give no bytes.
    size_t end = to ? std::min(*to, all.size()) : all.size();
    size_t begin = std::min(from, end);
    return Bytes(all.begin() + static_cast<std::ptrdiff_t>(begin),
                 all.begin() + static_cast<std::ptrdiff_t>(end));
}

bool read_stream_shapes(const std::string &path, std::vector<ShapeRun> &runs, std::string &error)
{
    // runs is cleared first, so a failed read leaves only the runs read before the failing line.
    runs.clear();
    std::ifstream in(path);
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    Reader reader(runs, error);
    if (!reader.read(in)) {
        // The message becomes 'PATH: line N: why'.
        error = path + ": " + error;
        return false;
    }
    return true;
}

// Holds the bytes each shape pushes and hands them out read by read. Bytes that one shape's reads
// do not take carry over to the next shape's reads.
std::vector<FrameRead> emulated_reads(const ShapeRun &run)
{
    std::vector<FrameRead> reads;
    Bytes held;  // pushed and not yet in a completion
    bool after_rest = false;
    for (const StreamShape &shape : run.shapes) {
        for (const StreamPiece &piece : shape.stream) {
            Bytes content = piece.content();
            held.insert(held.end(), content.begin(), content.end());
        }
        for (const ShapeRead &read : shape.reads) {
            // n must not exceed what is held; finish_run checks this for every run read from a
            // table.
            auto take = [&](size_t n) {
                Bytes bytes(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(n));
                held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(n));
                return bytes;
            };
            switch (read.kind) {
            case ShapeRead::Kind::bytes: reads.push_back(data_read(take(read.count))); break;
            case ShapeRead::Kind::rest:
                // A 'rest' with nothing held gives a zero-length read, except right after another
                // 'rest', where it adds no read. With 10 bytes held, 'rest rest' gives one 10-byte
                // read only.
                if (!held.empty())
                    reads.push_back(data_read(take(held.size())));
                else if (!after_rest)
                    reads.push_back(zero_length_read());
                break;
            case ShapeRead::Kind::zero: reads.push_back(zero_length_read()); break;
            case ShapeRead::Kind::timeout:
                // A timed-out or failed read still drops its count of held bytes, so 'timeout/8'
                // takes 8 bytes out of the stream the tool later sees.
                take(read.count);
                reads.push_back(timeout_read());
                break;
            case ShapeRead::Kind::error:
                take(read.count);
                reads.push_back(error_read(read.error));
                break;
            }
            after_rest = read.kind == ShapeRead::Kind::rest;
        }
    }
    return reads;
}

const std::vector<ShapeRun> &stream_shape_runs(const std::string &path)
{
    // The static is built on the first call only, and later calls get the same runs whatever path
    // they pass. A failure is only printed to standard error; the runs read so far are kept.
    static const std::vector<ShapeRun> runs = [&path] {
        std::vector<ShapeRun> read;
        std::string error;
        if (!read_stream_shapes(path, read, error))
            std::fprintf(stderr, "%s\n", error.c_str());
        return read;
    }();
    return runs;
}

}  // namespace emulated_module
