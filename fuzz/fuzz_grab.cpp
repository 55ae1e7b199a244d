// fuzz_grab: libFuzzer target for the tool's frame grabber, grab().
//
// The tool's source is compiled into this unit (its helpers live in an
// anonymous namespace, so only the same unit can call them), with its main()
// renamed out of the way and its capture clock set to the simulated one of the
// stand-in module (stand_in_module.h).  The real libusb is linked, but the one
// libusb call grab() makes, libusb_bulk_transfer(), is defined here: it checks
// the read, lets the stand-in answer it from the input (grab_input.h), and
// notes what the stream delivered.
//
// CHECKS (a violation prints what went wrong and aborts)
//
// grab() keeps a buffer that always begins at some position of the stream it
// has read (its "origin"); it looks for the sync bytes only at the origin and
// 4, 8, ... bytes on, moves the first it finds to the front, drops all it
// holds when there is none (the 1 to 3 bytes after the last 4-byte step too,
// even where a sync may begin in them), and stores the frame at the front
// once it is whole (the module model's first_sync and first_whole_frame).
// These are properties of each read and of the result: the oracle judges
// what grab() did, it does not play the grab again.
//
// On every read: the handle and the frame endpoint are the module's; the
// buffer pointer lies in the grab's buffer (its address is the one the grab's
// first read passed) and pointer + length stays within its 70000 bytes; the
// length asked is at least 20001 (reading stops at 50000 bytes held); the bytes
// held before the pointer are exactly the last ones the stream delivered; if
// any, they begin with the first sync on the 4-byte steps from the origin at
// the read before (so there are at least 4); if none, there was no such sync;
// no read follows a failed one; the time-out is at least 1 ms, at most
// 1000 ms and ends no later than the give-up point, 5 s after the call.
//
// After every grab: it read, took no longer than 5 s and returned 0 or -1; it
// returned 0 exactly when its capture file exists.  A stored file is a whole
// frame and equals the first whole frame on the 4-byte steps from the origin
// of the bytes the stream delivered (successful reads only), one that the
// grab's last read completed.  A grab that stored nothing holds no whole frame
// at that sync.  The tool printed exactly the one "frame:" line for the file,
// or on failure exactly "no complete frame for PATH" (after "read: NAME" when a
// read failed).  The capture directory holds no file but the captures stored
// so far (no temporary file left behind).
//
// The captures go to a scratch directory in /dev/shm (scratch_dir.h).
// FUZZ_GRAB_TRACE=1 in the environment prints every read and every grab's
// result to stderr, for looking at single inputs.

#include "capture_run.h"
#include "scratch_dir.h"
#include "stand_in_module.h"

#include <libusb.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#define USB_GRAB4_ENTRY_POINT usb_grab4_main
// main() is never run here; its compiled-in capture paths must not point
// anywhere real all the same.
#define USB_GRAB4_CAPTURE_DIR "/dev/shm/usb_grab4_fuzz_unused/"
#define USB_GRAB4_CLOCK fuzz_grab::SimulatedClock
#include "../src/usb_grab4.cpp"
#undef USB_GRAB4_CLOCK
#undef USB_GRAB4_CAPTURE_DIR
#undef USB_GRAB4_ENTRY_POINT

namespace fuzz_grab {

namespace model = emulated_module;

// What grab() promises, taken from the module model rather than from the
// tool's constants, so that a changed constant shows up too.
constexpr size_t BUFFER_SIZE = model::FRAME_READ_LENGTH;
// Reading goes on only below MAX_FRAME_DATA_LEN bytes held, the same bound
// as data_len's, so every read has room for at least this much.
constexpr int LEAST_READ = model::FRAME_READ_LENGTH - model::MAX_FRAME_DATA_LEN + 1;
constexpr unsigned READ_TIMEOUT_MS = model::FRAME_READ_TIMEOUT_MS;
constexpr int64_t NS_PER_MS = 1000 * 1000;
constexpr int64_t GIVE_UP_NS = model::CAPTURE_GIVE_UP_MS * NS_PER_MS;
constexpr int64_t START_NS = int64_t{1000} * 1000 * 1000 * 1000;  // arbitrary

bool g_trace = false;
char g_printed_bytes[1 << 16];  // what the tool prints during one grab
FILE *g_printed = nullptr;       // stdout while grab() runs
std::vector<std::string> g_capture_names;  // bg1.bin ... hand1.bin, one per grab
StandInModule g_module;

[[noreturn]] void fault(const char *format, ...)
{
    std::fprintf(stderr, "fuzz_grab: ");
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fprintf(stderr, "\n");
    remove_scratch_tree();
    std::abort();
}

void trace(const char *format, ...)
{
    if (!g_trace)
        return;
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

// memcmp() == 0 for buffers the caller has checked, left out of the coverage
// that steers the fuzzer (it is the harness, not grab()) and of ASan's checks:
// the instrumented memcmp would cost more than grab() itself.
__attribute__((no_sanitize("coverage", "address"))) bool same_bytes(const unsigned char *a,
                                                                     const unsigned char *b,
                                                                     size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i])
            return false;
    return true;
}

// What the stream did during the grab() call under way.
struct GrabWatch {
    bool active = false;
    unsigned char *buffer = nullptr;  // the grab's buffer, from its first read
    int reads = 0;
    int failed_status = 0;            // the status of the read that failed
    model::Bytes delivered;           // every byte of its successful reads
    size_t delivered_before_last = 0; // delivered.size() before the last one
    size_t origin = 0;                // where in `delivered` the buffer began at
                                      // the latest read
    int64_t start_ns = 0;
    int64_t give_up_ns = 0;

    // Starts over for the next grab (keeping the memory: fewer allocations
    // make for more executions per second under ASan).
    void reset()
    {
        active = false;
        buffer = nullptr;
        reads = 0;
        failed_status = 0;
        delivered.clear();
        delivered_before_last = 0;
        origin = 0;
        start_ns = give_up_ns = 0;
    }
};

GrabWatch g_watch;
int g_handle_token;
libusb_device_handle *const HANDLE = reinterpret_cast<libusb_device_handle *>(&g_handle_token);

// The checks on a read that grab() starts; returns where in its buffer it
// reads to.
size_t check_read(libusb_device_handle *handle, unsigned char endpoint, unsigned char *data,
                  int length, int *actual_length, unsigned timeout)
{
    GrabWatch &w = g_watch;
    if (!w.active)
        fault("bulk transfer outside grab()");
    if (handle != HANDLE)
        fault("read on a handle that is not the one grab() was given");
    if (endpoint != model::FRAME_ENDPOINT)
        fault("grab() read endpoint 0x%02x, not the frame endpoint", endpoint);
    if (data == nullptr || actual_length == nullptr)
        fault("read with a null buffer or a null count");
    if (w.failed_status != 0)
        fault("read #%d after a read that failed with %d", w.reads + 1, w.failed_status);
    ++w.reads;
    if (w.buffer == nullptr)
        w.buffer = data;

    // Where the read goes, relative to the buffer of the grab.
    uintptr_t start = reinterpret_cast<uintptr_t>(w.buffer);
    uintptr_t at = reinterpret_cast<uintptr_t>(data);
    if (at < start || at - start >= BUFFER_SIZE)
        fault("read #%d at offset %lld of the buffer", w.reads,
              static_cast<long long>(at - start));
    size_t fill = at - start;
    if (length < LEAST_READ)
        fault("read #%d asks for %d bytes (at offset %zu), fewer than %d", w.reads, length, fill,
              LEAST_READ);
    if (fill + static_cast<size_t>(length) > BUFFER_SIZE)
        fault("read #%d at offset %zu asks for %d bytes: past the %zu-byte buffer", w.reads, fill,
              length, BUFFER_SIZE);

    // What the grab holds must be the stream's latest bytes, sync first.
    if (fill > w.delivered.size())
        fault("read #%d at offset %zu, but the stream delivered only %zu bytes", w.reads, fill,
              w.delivered.size());
    if (!same_bytes(w.buffer, w.delivered.data() + (w.delivered.size() - fill), fill))
        fault("read #%d: the %zu bytes held are not the last ones delivered", w.reads, fill);
    // Since the read before, the grab may have dropped the bytes before the
    // first sync on the buffer's 4-byte steps or, with no sync there, all of
    // them: a buffer that holds anything begins with the sync bytes.
    size_t origin = w.delivered.size() - fill;
    std::optional<size_t> sync_at = model::first_sync(w.delivered, w.origin);
    constexpr size_t SYNC_SIZE = sizeof model::FRAME_SYNC;
    if (fill >= SYNC_SIZE && same_bytes(w.buffer, model::FRAME_SYNC, SYNC_SIZE)) {
        if (!sync_at || origin != *sync_at)
            fault("read #%d: the buffer begins at %zu of the stream, not at the first sync on "
                  "its 4-byte steps from %zu",
                  w.reads, origin, w.origin);
    } else if (fill > 0) {
        fault("read #%d: the %zu bytes held (from %zu of the stream) do not begin with the "
              "sync bytes",
              w.reads, fill, origin);
    } else if (sync_at) {
        fault("read #%d: the grab dropped its buffer with sync bytes at %zu (buffer began at "
              "%zu)",
              w.reads, *sync_at, w.origin);
    }
    w.origin = origin;

    int64_t left_ns = w.give_up_ns - SimulatedClock::now_ns;
    if (timeout < 1 || timeout > READ_TIMEOUT_MS ||
        static_cast<int64_t>(timeout) * NS_PER_MS > left_ns)
        fault("read #%d has a time-out of %u ms with %lld ns left before giving up", w.reads,
              timeout, static_cast<long long>(left_ns));
    return fill;
}

// Notes what a read brought: the bytes of a successful one join the stream.
void note_answer(const unsigned char *data, const ReadAnswer &answer)
{
    GrabWatch &w = g_watch;
    if (answer.status != 0) {
        w.failed_status = answer.status;
        return;
    }
    w.delivered_before_last = w.delivered.size();
    w.delivered.insert(w.delivered.end(), data, data + answer.transferred);
}

// Checks a stored capture against the stream it came from; returns the line
// the tool has to print for it.
std::string check_capture(const model::Bytes &file, const char *path)
{
    const GrabWatch &w = g_watch;
    std::optional<model::FrameSpan> own = model::first_whole_frame(file);
    if (!own || own->start != 0 || own->end != file.size())
        fault("%s (%zu bytes) is not one whole frame", path, file.size());

    // The frame must be the first whole one on the 4-byte steps of the
    // buffer, and the last read must have completed it: a frame whole before
    // that read should have been stored before it.
    std::optional<model::FrameSpan> frame = model::first_whole_frame(w.delivered, w.origin);
    if (!frame)
        fault("%s is stored, but the stream delivered no whole frame at the first sync on the "
              "4-byte steps from %zu",
              path, w.origin);
    if (frame->end - frame->start != file.size() ||
        !same_bytes(w.delivered.data() + frame->start, file.data(), file.size()))
        fault("%s (%zu bytes) differs from the whole frame of %zu bytes delivered at %zu", path,
              file.size(), frame->end - frame->start, frame->start);
    if (frame->end <= w.delivered_before_last)
        fault("%s: the frame at %zu (%zu bytes) was whole before the last read, which ended "
              "at %zu",
              path, frame->start, file.size(), w.delivered.size());
    return model::frame_line(file);
}

// The capture directory must hold the captures stored so far and nothing else.
void check_capture_directory(const std::vector<bool> &stored)
{
    std::vector<std::string> names;
    if (!capture_dir_entries(names)) {
        if (errno != ENOENT)
            fault("cannot read the capture directory: %s", std::strerror(errno));
        for (size_t i = 0; i < stored.size(); ++i)
            if (stored[i])
                fault("%s is stored but its directory is missing", g_capture_names[i].c_str());
        return;
    }
    for (const std::string &name : names) {
        bool expected = false;
        for (size_t i = 0; i < stored.size(); ++i)
            expected = expected || (stored[i] && name == g_capture_names[i]);
        if (!expected)
            fault("the capture directory holds %s, which no grab stored", name.c_str());
    }
}

// One grab() on the stream as it stands; `stored` says which of the grabs
// before stored a capture, and gets this one's.
void run_grab(std::vector<bool> &stored)
{
    size_t index = stored.size();
    const char *name = g_capture_names[index].c_str();
    std::string path = scratch_capture_dir() + "/" + name;
    g_watch.reset();
    g_watch.active = true;
    g_watch.start_ns = SimulatedClock::now_ns;
    g_watch.give_up_ns = SimulatedClock::now_ns + GIVE_UP_NS;

    // The tool prints to stdout; catch what it prints.
    std::rewind(g_printed);
    FILE *real_stdout = stdout;
    stdout = g_printed;
    int result = grab(HANDLE, path.c_str());
    stdout = real_stdout;
    std::fflush(g_printed);
    long printed_size = std::ftell(g_printed);
    if (printed_size < 0 || printed_size >= static_cast<long>(sizeof g_printed_bytes) - 1)
        fault("grab %zu printed more than %zu bytes", index, sizeof g_printed_bytes - 2);
    std::string output(g_printed_bytes, static_cast<size_t>(printed_size));
    g_watch.active = false;

    int64_t took_ns = SimulatedClock::now_ns - g_watch.start_ns;
    trace("grab %zu (%s): %d after %d reads, %zu bytes delivered, %lld ms; printed: %s", index,
          name, result, g_watch.reads, g_watch.delivered.size(),
          static_cast<long long>(took_ns / NS_PER_MS), output.c_str());

    if (g_watch.reads == 0)
        fault("grab %zu returned %d without reading", index, result);
    if (took_ns > GIVE_UP_NS)
        fault("grab %zu took %lld ms", index, static_cast<long long>(took_ns / NS_PER_MS));
    if (result != 0 && result != -1)
        fault("grab %zu returned %d", index, result);

    bool exists = path_exists(path);
    if (exists != (result == 0))
        fault("grab %zu returned %d, and %s %s", index, result, path.c_str(),
              exists ? "exists" : "does not exist");

    std::string expected;
    if (result == 0) {
        static model::Bytes file;
        if (!read_whole_file(path, file))
            fault("cannot read %s: %s", path.c_str(), std::strerror(errno));
        expected = check_capture(file, path.c_str());
    } else {
        // It must not give up with a whole frame in its buffer.
        if (std::optional<model::FrameSpan> frame =
                model::first_whole_frame(g_watch.delivered, g_watch.origin))
            fault("grab %zu returned %d with a whole frame of %zu bytes at %zu of the %zu "
                  "delivered",
                  index, result, frame->end - frame->start, frame->start,
                  g_watch.delivered.size());
        expected = model::no_frame_lines_at(
            path, g_watch.failed_status != 0 ? libusb_error_name(g_watch.failed_status) : nullptr);
    }
    if (output != expected)
        fault("grab %zu printed\n%s\ninstead of\n%s", index, output.c_str(), expected.c_str());

    stored.push_back(result == 0);
    check_capture_directory(stored);
}

void clean_captures()
{
    std::string failed;
    if (!empty_capture_dir(failed))
        fault("cannot remove %s: %s", failed.c_str(), std::strerror(errno));
}

}  // namespace fuzz_grab

// --- the one libusb call grab() makes; defined here, it wins over libusb's own ---

int libusb_bulk_transfer(libusb_device_handle *dev_handle, unsigned char endpoint,
                         unsigned char *data, int length, int *actual_length, unsigned int timeout)
{
    using namespace fuzz_grab;
    size_t fill = check_read(dev_handle, endpoint, data, length, actual_length, timeout);
    ReadAnswer answer = g_module.answer(data, static_cast<size_t>(length), timeout);
    note_answer(data, answer);
    *actual_length = static_cast<int>(answer.transferred);
    trace("  read #%d at %zu len %d timeout %u%s -> %s, %zu bytes\n", g_watch.reads, fill, length,
          timeout, answer.records_used_up ? " (records used up)" : "",
          answer.status == 0 ? "ok" : libusb_error_name(answer.status), answer.transferred);
    return answer.status;
}

// --- libFuzzer entry points ---

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    using namespace fuzz_grab;
    const char *trace_setting = std::getenv("FUZZ_GRAB_TRACE");
    g_trace = trace_setting != nullptr && std::strcmp(trace_setting, "0") != 0;
    g_capture_names = model::capture_names();
    g_printed = fmemopen(g_printed_bytes, sizeof g_printed_bytes, "w");
    if (g_printed == nullptr)
        fault("fmemopen: %s", std::strerror(errno));
    if (!make_scratch_base_dir())
        fault("cannot create %s: %s", scratch_base_dir().c_str(), std::strerror(errno));
    clean_captures();  // left over by an earlier process of the same id
    remove_stale_scratch_trees();
    std::atexit(remove_scratch_tree);
    return 0;
}

// One input drives one grab per capture of the run, on one stream, while the
// input has anything left for the next.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace fuzz_grab;
    g_module.reset(data, size);
    SimulatedClock::now_ns = START_NS;
    clean_captures();
    std::vector<bool> stored;
    while (stored.size() < g_capture_names.size() && (stored.empty() || g_module.has_more()))
        run_grab(stored);
    clean_captures();
    return 0;
}
