// usb_grab4: one capture run of the USB palm-imaging camera module.
//
// Finds the module by its vendor id, configures it, plays the fixed start-up
// script of command words, stores three background frames, asks the operator
// for a palm, waits ten seconds, stores the palm frame, sends the closing
// command and exits.  Every frame goes whole, header included, into a file of
// its own.  Every USB operation is a synchronous libusb call with a time-out.
//
// The file reads as the run: the constants, the command exchange (sendcmd),
// the frame grabber (grab), opening the module, the script itself
// (run_capture_script), and main, which sets up the console and, on Windows,
// the timer around it.
// How a frame is stored on the disk follows, in a section of its own: the
// functions a platform provides, the store written once on top of them, then
// the POSIX half and the Windows half.

#include <libusb.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#include <aclapi.h>
#include <mmsystem.h>
#include <sddl.h>
#include <winternl.h>
#include <cstddef>
#include <cwchar>
#ifdef _MSC_VER
// Declared by MinGW's winternl.h, not by the Windows SDK's.
extern "C" NTSTATUS NTAPI NtSetInformationFile(HANDLE file, PIO_STATUS_BLOCK io, PVOID information,
                                               ULONG length, FILE_INFORMATION_CLASS kind);
#endif
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#ifndef USB_GRAB4_CAPTURE_DIR
#ifdef _WIN32
#define USB_GRAB4_CAPTURE_DIR "C:/Users/QVM/AppData/Local/Temp/gristmill/"
#else
#define USB_GRAB4_CAPTURE_DIR "/tmp/gristmill/"
#endif
#endif

// The name the run's entry point is compiled under: main, or another name
// when a test or fuzz harness compiles this file into a program of its own
// to call sendcmd, grab and the storage directly.
#ifndef USB_GRAB4_ENTRY_POINT
#define USB_GRAB4_ENTRY_POINT main
#endif

// The clock that bounds how long a capture reads: the steady clock, or a type
// with its interface that a test harness compiles in.
#ifndef USB_GRAB4_CLOCK
#define USB_GRAB4_CLOCK std::chrono::steady_clock
#endif

namespace {

using Clock = USB_GRAB4_CLOCK;

// --- identification and configuration ---
constexpr uint16_t DEVICE_VID = 0x833C;
constexpr int FIRST_CONFIGURATION = 2;
constexpr int WORKING_CONFIGURATION = 1;
constexpr int INTERFACE_NUMBER = 0;

// --- endpoints ---
constexpr unsigned char COMMAND_ENDPOINT = 0x03;  // bulk OUT: command words
constexpr unsigned char REPLY_ENDPOINT = 0x82;    // bulk IN: one reply per command
constexpr unsigned char FRAME_ENDPOINT = 0x81;    // bulk IN: the frame stream

// --- command words ---
// Each word is 0x6BB6B6 with the command's code in its low byte.  It goes on
// the wire little-endian, so the code byte comes first: 6B B6 B6 6B.
constexpr uint32_t CMD_6B = 0x6BB6B66B;
constexpr uint32_t CMD_6C = 0x6BB6B66C;
constexpr uint32_t CMD_6F = 0x6BB6B66F;
constexpr uint32_t CMD_72 = 0x6BB6B672;  // the only one with a second word
constexpr uint32_t CMD_73 = 0x6BB6B673;  // starts the frame stream
constexpr uint32_t CMD_74 = 0x6BB6B674;  // closing command
constexpr int COMMAND_ONLY_LENGTH = 4;
constexpr int COMMAND_WITH_PARAMETER_LENGTH = 8;
constexpr int COMMAND_BUFFER_SIZE = 8;
constexpr int REPLY_BUFFER_SIZE = 4096;

// --- time-outs ---
constexpr unsigned COMMAND_TIMEOUT_MS = 2000;
constexpr unsigned FRAME_READ_TIMEOUT_MS = 1000;
constexpr auto GRAB_GIVE_UP_AFTER = std::chrono::seconds(5);

// --- frame layout (little-endian fields) ---
constexpr unsigned char FRAME_SYNC[4] = {0x1B, 0xB1, 0xB1, 0x1B};
constexpr int SYNC_SEARCH_STEP = 4;
constexpr int CNT_OFFSET = 4;
constexpr int DATA_LEN_OFFSET = 8;
constexpr int TYPE_OFFSET = 12;
constexpr int AVG_HINT_OFFSET = 28;
// The header is looked at once 28 bytes of it are in; data_len (bytes 8 to 11)
// is among them.  Any threshold from 12 to 56 would store the same frames, as
// no frame is shorter than its 56-byte header; 28 is the protocol's own.
constexpr int HEADER_PEEK_SIZE = 28;
constexpr uint32_t HEADER_SIZE = 56;
constexpr uint32_t MAX_DATA_LEN = 50000;
constexpr int FRAME_BUFFER_SIZE = 70000;
constexpr int FILL_LIMIT = 50000;  // reading goes on only below this fill count

// --- capture files ---
constexpr char CAPTURE_DIR[] = USB_GRAB4_CAPTURE_DIR;
constexpr char BG1_PATH[] = USB_GRAB4_CAPTURE_DIR "bg1.bin";
constexpr char BG2_PATH[] = USB_GRAB4_CAPTURE_DIR "bg2.bin";
constexpr char BG3_PATH[] = USB_GRAB4_CAPTURE_DIR "bg3.bin";
constexpr char HAND1_PATH[] = USB_GRAB4_CAPTURE_DIR "hand1.bin";
static_assert(sizeof(CAPTURE_DIR) > 1 && (CAPTURE_DIR[sizeof(CAPTURE_DIR) - 2] == '/' ||
                                          CAPTURE_DIR[sizeof(CAPTURE_DIR) - 2] == '\\'),
              "the capture directory must end in a path separator");

// --- operator prompt and script delays ---
constexpr char OPERATOR_PROMPT[] =
    ">>> \xE7\x8E\xB0\xE5\x9C\xA8\xE6\x8A\x8A\xE6\x89\x8B\xE6\x8E\x8C\xE6\x94\xBE\xE5\x88\xB0"
    "\xE9\x95\x9C\xE5\xA4\xB4\xE5\x89\x8D,10 \xE7\xA7\x92\xE5\x90\x8E\xE8\x87\xAA\xE5\x8A\xA8"
    "\xE6\x8A\x93\xE6\x89\x8B\xE6\x8E\x8C\xE5\xB8\xA7\n";
static_assert(sizeof(OPERATOR_PROMPT) - 1 == 63, "the prompt is 63 bytes of UTF-8");
constexpr int AFTER_CMD_72_MS = 300;
constexpr int AFTER_CMD_73_MS = 500;
constexpr int BETWEEN_BACKGROUNDS_MS = 800;
constexpr int PALM_WAIT_MS = 10000;
constexpr int AFTER_HALT_CLEAR_MS = 100;

#ifdef _WIN32
// The longest line the tool prints (a refusal naming two paths), as it goes
// to a console.
constexpr int CONSOLE_LINE_SIZE = 16384;
// Windows ends a sleep on the system timer's tick, 15.6 ms by default; for
// the run the tool asks for 1 ms ticks, so each scripted pause ends within
// about 2 ms of its time, as on Linux.
constexpr UINT TIMER_RESOLUTION_MS = 1;
#endif

// Every line goes out at once: the operator reads the prompt during the wait,
// and a pipe sees each line when it happens.
void say(const char *format, ...)
{
    va_list args;
    va_start(args, format);
#ifdef _WIN32
    // The lines are UTF-8 (the prompt, folder names in any script).  A
    // console shows UTF-8 only under its UTF-8 code page, and a code page
    // switched for the run would stay switched for whatever the console runs
    // next when the run is stopped with Ctrl+C.  So a line for a console goes
    // to it as UTF-16 and the console's code page is never touched; a file or
    // a pipe gets the UTF-8 bytes.
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (GetConsoleMode(out, &mode)) {
        char line[CONSOLE_LINE_SIZE];
        wchar_t wide[CONSOLE_LINE_SIZE];
        std::vsnprintf(line, sizeof line, format, args);
        va_end(args);
        int characters = MultiByteToWideChar(CP_UTF8, 0, line, -1, wide, CONSOLE_LINE_SIZE);
        DWORD written = 0;
        if (characters > 1)
            WriteConsoleW(out, wide, static_cast<DWORD>(characters - 1), &written, nullptr);
        return;
    }
#endif
    std::vprintf(format, args);
    va_end(args);
    std::fflush(stdout);
}

void pause_ms(int ms)
{
#ifdef _WIN32
    Sleep(static_cast<DWORD>(ms));  // on 1 ms ticks (main)
#else
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
#endif
}

void put_le32(unsigned char *at, uint32_t value)
{
    at[0] = static_cast<unsigned char>(value);
    at[1] = static_cast<unsigned char>(value >> 8);
    at[2] = static_cast<unsigned char>(value >> 16);
    at[3] = static_cast<unsigned char>(value >> 24);
}

uint32_t get_le32(const unsigned char *at)
{
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
           static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

unsigned get_le16(const unsigned char *at)
{
    return static_cast<unsigned>(at[0]) | static_cast<unsigned>(at[1]) << 8;
}

// Sends one command of `length` bytes on the command endpoint, then drains the
// module's reply.  The reply's content is of no interest, but it has to be read
// so the module is ready for the next command.
int sendcmd(libusb_device_handle *handle, uint32_t word, uint32_t second, int length)
{
    if (length < 0 || length > COMMAND_BUFFER_SIZE)
        return LIBUSB_ERROR_INVALID_PARAM;

    unsigned char command[COMMAND_BUFFER_SIZE] = {};
    put_le32(command, word);
    if (length >= COMMAND_WITH_PARAMETER_LENGTH)
        put_le32(command + 4, second);

    int moved = 0;
    int status = libusb_bulk_transfer(handle, COMMAND_ENDPOINT, command, length, &moved,
                                      COMMAND_TIMEOUT_MS);
    if (status != 0)
        return status;

    unsigned char reply[REPLY_BUFFER_SIZE];
    return libusb_bulk_transfer(handle, REPLY_ENDPOINT, reply, REPLY_BUFFER_SIZE, &moved,
                                COMMAND_TIMEOUT_MS);
}

// The module only ever starts a frame on a 4-byte boundary of the stream, so
// the sync bytes are looked for at multiples of 4 and nowhere else.
int find_sync(const unsigned char *buffer, int fill)
{
    for (int at = 0; at + 4 <= fill; at += SYNC_SEARCH_STEP)
        if (std::memcmp(buffer + at, FRAME_SYNC, sizeof FRAME_SYNC) == 0)
            return at;
    return -1;
}

// Stores one whole frame at `path` and returns true, or says why not and
// returns false, leaving any earlier capture of that name as it was.  (The
// storage section at the end of this file.)
bool store_frame(const unsigned char *frame, size_t size, const char *path);

int ms_left_until(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(left.count());
}

// Reads the frame stream until one whole frame is at the front of the buffer,
// then stores it at `path`.  Returns 0 when a frame was stored, -1 otherwise.
int grab(libusb_device_handle *handle, const char *path)
{
    unsigned char frame[FRAME_BUFFER_SIZE];
    int fill = 0;
    // A module that streams bytes without a frame, or completes reads with no
    // bytes at all, would keep the loop going forever without this bound.
    auto give_up_at = Clock::now() + GRAB_GIVE_UP_AFTER;

    while (fill < FILL_LIMIT) {
        int left_ms = ms_left_until(give_up_at);
        if (left_ms <= 0)
            break;
        unsigned timeout_ms = left_ms < static_cast<int>(FRAME_READ_TIMEOUT_MS)
                                  ? static_cast<unsigned>(left_ms)
                                  : FRAME_READ_TIMEOUT_MS;
        int got = 0;
        int status = libusb_bulk_transfer(handle, FRAME_ENDPOINT, frame + fill,
                                          FRAME_BUFFER_SIZE - fill, &got, timeout_ms);
        if (status != 0) {
            say("read: %s\n", libusb_error_name(status));
            break;
        }
        fill += got;

        int sync_at = find_sync(frame, fill);
        if (sync_at < 0) {
            fill = 0;
            continue;
        }
        if (sync_at > 0) {
            std::memmove(frame, frame + sync_at, static_cast<size_t>(fill - sync_at));
            fill -= sync_at;
        }
        if (fill < HEADER_PEEK_SIZE)
            continue;
        uint32_t data_len = get_le32(frame + DATA_LEN_OFFSET);
        if (data_len > MAX_DATA_LEN || static_cast<uint32_t>(fill) < HEADER_SIZE + data_len)
            continue;

        uint32_t total = HEADER_SIZE + data_len;
        if (!store_frame(frame, total, path))
            return -1;
        say("frame: total=%u cnt=%u type=%u avg_hint=%u\n", total,
            static_cast<unsigned>(get_le32(frame + CNT_OFFSET)),
            static_cast<unsigned>(frame[TYPE_OFFSET]), get_le16(frame + AVG_HINT_OFFSET));
        return 0;
    }
    say("no complete frame for %s\n", path);
    return -1;
}

// What an operator can do about a module that is present but will not open.
const char *open_failure_hint(int status)
{
    switch (status) {
    case LIBUSB_ERROR_ACCESS:
        return "install the udev rule for the module or run with permission to the device";
    case LIBUSB_ERROR_NOT_SUPPORTED:
        return "bind the WinUSB driver to the module (for example with Zadig)";
    case LIBUSB_ERROR_BUSY:
        return "another program holds the module; close it and try again";
    default:
        return "unplug the module, plug it in again and retry";
    }
}

// The first module in bus order that opens; null when there is none.
libusb_device_handle *open_module(libusb_context *context)
{
    libusb_device **devices = nullptr;
    ssize_t count = libusb_get_device_list(context, &devices);
    libusb_device_handle *handle = nullptr;
    for (ssize_t i = 0; i < count && handle == nullptr; ++i) {
        libusb_device_descriptor descriptor;
        if (libusb_get_device_descriptor(devices[i], &descriptor) != 0 ||
            descriptor.idVendor != DEVICE_VID)
            continue;
        int status = libusb_open(devices[i], &handle);
        if (status != 0) {
            handle = nullptr;
            std::fprintf(stderr, "cannot open module %04x:%04x on bus %u address %u: %s: %s\n",
                         descriptor.idVendor, descriptor.idProduct,
                         libusb_get_bus_number(devices[i]), libusb_get_device_address(devices[i]),
                         libusb_error_name(status), open_failure_hint(status));
        }
    }
    if (count >= 0)
        libusb_free_device_list(devices, 1);  // an opened handle keeps its own reference
    return handle;
}

void prepare_console()
{
#ifdef _WIN32
    // Text mode would turn "\n" into "\r\n"; the bytes stay the ones given here.
    _setmode(_fileno(stdout), _O_BINARY);
#endif
}

// The capture script, from finding the module to the closing command; its
// exit status.
int run_capture_script()
{
    libusb_context *context = nullptr;
    int status = libusb_init(&context);
    if (status != 0) {
        say("cannot initialise libusb: %s\n", libusb_error_name(status));
        return 1;
    }

    libusb_device_handle *handle = open_module(context);
    if (handle == nullptr) {
        say("no device\n");
        libusb_exit(context);
        return 1;
    }

    // From here on every status is dropped on purpose: each step of the script
    // runs whatever became of the steps before it (a module that stalled a
    // command may still stream frames), and a grab that fails says why itself.
    libusb_set_configuration(handle, FIRST_CONFIGURATION);
    libusb_set_configuration(handle, WORKING_CONFIGURATION);
    libusb_claim_interface(handle, INTERFACE_NUMBER);

    sendcmd(handle, CMD_6B, 0, COMMAND_ONLY_LENGTH);
    sendcmd(handle, CMD_6C, 0, COMMAND_ONLY_LENGTH);
    sendcmd(handle, CMD_6F, 0, COMMAND_ONLY_LENGTH);
    sendcmd(handle, CMD_72, 0, COMMAND_WITH_PARAMETER_LENGTH);
    pause_ms(AFTER_CMD_72_MS);
    sendcmd(handle, CMD_73, 0, COMMAND_ONLY_LENGTH);
    pause_ms(AFTER_CMD_73_MS);

    grab(handle, BG1_PATH);
    pause_ms(BETWEEN_BACKGROUNDS_MS);
    grab(handle, BG2_PATH);
    pause_ms(BETWEEN_BACKGROUNDS_MS);
    grab(handle, BG3_PATH);

    say("%s", OPERATOR_PROMPT);
    pause_ms(PALM_WAIT_MS);
    grab(handle, HAND1_PATH);

    libusb_clear_halt(handle, COMMAND_ENDPOINT);
    libusb_clear_halt(handle, REPLY_ENDPOINT);
    pause_ms(AFTER_HALT_CLEAR_MS);
    sendcmd(handle, CMD_74, 0, COMMAND_ONLY_LENGTH);

    libusb_close(handle);
    libusb_exit(context);
    say("done\n");
    return 0;
}

}  // namespace

int USB_GRAB4_ENTRY_POINT(int, char **)
{
    prepare_console();
#ifdef _WIN32
    // Fine timer ticks for the run alone: given back on the way out (and by
    // Windows, should the run be ended otherwise).
    timeBeginPeriod(TIMER_RESOLUTION_MS);
#endif
    int status = run_capture_script();
#ifdef _WIN32
    timeEndPeriod(TIMER_RESOLUTION_MS);
#endif
    return status;
}

// ===================== storing a frame =====================
//
// A frame goes to a new temporary file in the capture directory, is synced,
// and is renamed over the capture's name; then the directory is synced as
// well, so that a frame reported stored is still there after a power cut, and
// a failure at any step before the rename leaves an earlier capture exactly
// as it was.  Once renamed, the frame is stored; a directory that then will
// not sync gets a warning beside the frame's usual line.  A run
// killed mid-store leaves its temporary file behind, a copy of a palm the
// operator does not know about; the next store of that capture removes it
// first, so all a crash leaves for long is whole captures.
//
// The POSIX and the Windows half each provide the same functions, declared
// below with what each must do, and a CaptureDir of their own; the store
// itself (store_frame and its helpers) is written once on top of them.  The
// POSIX half follows the store, the Windows half comes last.

namespace {

constexpr int PATH_BUFFER_SIZE = 4096;
constexpr int TEMP_NAME_ATTEMPTS = 100;

// Each half's capture directory, once it has passed its checks.
#ifdef _WIN32
constexpr int MAX_FOLDERS_ON_THE_WAY = 64;

// The accounts a folder may admit: the operator (the token's user, and the
// default owner of what it makes, when that is another SID such as
// Administrators), SYSTEM and Administrators; TrustedInstaller only on the way.
struct Accounts {
    alignas(DWORD) unsigned char user[SECURITY_MAX_SID_SIZE];
    alignas(DWORD) unsigned char default_owner[SECURITY_MAX_SID_SIZE];
    alignas(DWORD) unsigned char system[SECURITY_MAX_SID_SIZE];
    alignas(DWORD) unsigned char administrators[SECURITY_MAX_SID_SIZE];
    alignas(DWORD) unsigned char trusted_installer[SECURITY_MAX_SID_SIZE];
};

struct CaptureDir {
    wchar_t path[PATH_BUFFER_SIZE];  // UTF-16, ends in a separator
    HANDLE held[MAX_FOLDERS_ON_THE_WAY];
    int held_count = 0;
    Accounts accounts;
};
#else
// The capture directory, held open from its check to the last rename: the
// files are created and renamed relative to this descriptor, so nothing
// swapped into the path after the check can redirect a frame.
struct CaptureDir {
    int fd = -1;
};
#endif

// Whether c ends a directory in a path.
bool is_separator(char c);
// Opens (making it if missing) and checks the directory `path` and the
// directories on the way to it; false, after one line that says why, when it
// cannot be used.
bool open_capture_dir(const char *dir_path, CaptureDir &dir);
void close_capture_dir(CaptureDir &dir);
// Creates the new file `name` in dir exclusively, readable by the operator
// only; a descriptor, or -1 with errno set.
int create_in(const CaptureDir &dir, const char *name);
// One write; false with errno set on failure.
bool write_fd(int fd, const unsigned char *bytes, size_t size, size_t &written);
// Flushes the file to the disk and closes it.
bool sync_and_close(int fd);
// Replaces `to` by `from` in one step.
bool rename_in(const CaptureDir &dir, const char *from, const char *to);
// Makes the rename last across a power cut.
bool sync_dir(const CaptureDir &dir);
// Removes a file of ours, quietly.
void remove_in(const CaptureDir &dir, const char *name);
// Removes `name` when it is a regular file of the operator's, never following
// a link; anything else there, or a file that will not go, stays, quietly.
void remove_leftover_in(const CaptureDir &dir, const char *name);

// ----- the store, written once on top of either half -----

bool store_in(const CaptureDir &dir, const char *name, const unsigned char *frame, size_t size,
              const char *path);
void remove_leftovers(const CaptureDir &dir, const char *name);
int create_temp_file(const CaptureDir &dir, const char *name, char *temp_name, size_t temp_size);
bool temp_name_for(const char *name, int attempt, char *temp_name, size_t temp_size);
bool write_all(int fd, const unsigned char *bytes, size_t size);

// Stores one whole frame at `path`, in a capture directory that has passed
// its checks; returns false, after saying why, when it was not stored.
bool store_frame(const unsigned char *frame, size_t size, const char *path)
{
    size_t length = std::strlen(path);
    if (length >= PATH_BUFFER_SIZE) {
        say("cannot create %s: %s\n", path, std::strerror(ENAMETOOLONG));
        return false;
    }
    size_t cut = length;
    while (cut > 0 && !is_separator(path[cut - 1]))
        --cut;
    char dir_path[PATH_BUFFER_SIZE];
    std::memcpy(dir_path, path, cut);
    dir_path[cut] = '\0';

    CaptureDir dir;
    if (!open_capture_dir(dir_path, dir))
        return false;
    bool stored = store_in(dir, path + cut, frame, size, path);
    close_capture_dir(dir);
    return stored;
}

// Writes the frame to a temporary file in `dir` and renames it to `name`;
// `path` is the capture's full path, for messages.
bool store_in(const CaptureDir &dir, const char *name, const unsigned char *frame, size_t size,
              const char *path)
{
    remove_leftovers(dir, name);
    char temp_name[PATH_BUFFER_SIZE];
    int fd = create_temp_file(dir, name, temp_name, sizeof temp_name);
    if (fd < 0) {
        say("cannot create %s: %s\n", path, std::strerror(errno));
        return false;
    }
    bool written = write_all(fd, frame, size);
    int write_error = errno;
    bool closed = sync_and_close(fd);
    int close_error = errno;
    if (!written || !closed) {
        remove_in(dir, temp_name);
        say("cannot write %s: %s\n", path, std::strerror(written ? close_error : write_error));
        return false;
    }
    if (!rename_in(dir, temp_name, name)) {
        int rename_error = errno;
        remove_in(dir, temp_name);
        say("cannot replace %s: %s\n", path, std::strerror(rename_error));
        return false;
    }
    // The frame is in place under its name by now, and an earlier capture
    // is gone: the store counts.  Only its lasting through a power cut is in
    // doubt, and the operator hears that.
    if (!sync_dir(dir))
        say("stored %s, but could not sync its directory: %s; it may not survive a power cut\n",
            path, std::strerror(errno));
    return true;
}

// Removes what stores of the capture `name` that never finished (the tool
// killed, the machine off) left at the temporary names.  Only the
// operator's own regular files go: in a directory that is the operator's
// alone nobody else can have put them there.  Links and anything else stay,
// and a leftover that will not go only takes one name from create_temp_file.
void remove_leftovers(const CaptureDir &dir, const char *name)
{
    char temp_name[PATH_BUFFER_SIZE];
    for (int attempt = 0; attempt < TEMP_NAME_ATTEMPTS; ++attempt)
        if (temp_name_for(name, attempt, temp_name, sizeof temp_name))
            remove_leftover_in(dir, temp_name);
}

// Opens a new, private temporary file beside the capture `name`, at the
// first free temporary name.  It is created exclusively, so nothing planted
// at its name (a symlink above all) can divert the frame.
int create_temp_file(const CaptureDir &dir, const char *name, char *temp_name, size_t temp_size)
{
    for (int attempt = 0; attempt < TEMP_NAME_ATTEMPTS; ++attempt) {
        if (!temp_name_for(name, attempt, temp_name, temp_size))
            return -1;
        int fd = create_in(dir, temp_name);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// The temporary name that a store of the capture `name` tries at `attempt`:
// "<name>.tmp", then "<name>.tmp1" and on.
bool temp_name_for(const char *name, int attempt, char *temp_name, size_t temp_size)
{
    int n = attempt == 0 ? std::snprintf(temp_name, temp_size, "%s.tmp", name)
                         : std::snprintf(temp_name, temp_size, "%s.tmp%d", name, attempt);
    if (n < 0 || static_cast<size_t>(n) >= temp_size) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

bool write_all(int fd, const unsigned char *bytes, size_t size)
{
    while (size > 0) {
        size_t written = 0;
        if (!write_fd(fd, bytes, size, written)) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (written == 0) {
            errno = ENOSPC;
            return false;
        }
        bytes += written;
        size -= written;
    }
    return true;
}

// The line that refuses a capture directory: which one, and why.
void refuse_dir(const char *dir_path, const char *why_format, ...)
{
    char why[PATH_BUFFER_SIZE];
    va_list args;
    va_start(args, why_format);
    std::vsnprintf(why, sizeof why, why_format, args);
    va_end(args);
    say("cannot use capture directory %s: %s\n", dir_path, why);
}

// ----- the POSIX half -----

#ifndef _WIN32

constexpr int MAX_LINKS_FOLLOWED = 40;  // as many as the kernel follows in one path

bool is_separator(char c)
{
    return c == '/';
}

// Directories and links that the operator may rely on: their own, or root's.
bool trusted_owner(uid_t owner)
{
    return owner == geteuid() || owner == 0;
}

// Enters the directory `name` below `parent`, making it first (private to
// the operator) when it is `missing`.  Never follows a link: the caller has
// judged the name already, and a link put there since makes the open fail.
int enter_dir(int parent, const char *name, bool missing, const char *walked)
{
    if (missing) {
        // The umask can take the operator's own rights away (0477 leaves
        // 0300, which the operator cannot open, run after run), so the mode
        // is set again before the directory is entered.  Nobody else can
        // have swapped the new name yet: the parent has passed its checks.
        if (mkdirat(parent, name, 0700) == 0) {
            if (fchmodat(parent, name, 0700, 0) != 0) {
                say("cannot create directory %s%s: %s\n", walked, name, std::strerror(errno));
                return -1;
            }
            fsync(parent);  // the new directory's entry must last as its files will
        } else if (errno != EEXIST) {
            say("cannot create directory %s%s: %s\n", walked, name, std::strerror(errno));
            return -1;
        }
    }
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        say("cannot open directory %s%s: %s\n", walked, name, std::strerror(errno));
        return -1;
    }
    return fd;
}

// Replaces the link `name` in the walk by its target, read through `link`,
// the handle it was judged by: `pending` becomes the target followed by what
// was still to walk after `rest`.
bool splice_link(int link, const char *name, char *pending, size_t rest, const char *walked)
{
    char spliced[PATH_BUFFER_SIZE];
    ssize_t length = readlinkat(link, "", spliced, sizeof spliced);
    if (length < 0 || static_cast<size_t>(length) >= sizeof spliced) {
        say("cannot open directory %s%s: %s\n", walked, name,
            std::strerror(length < 0 ? errno : ENAMETOOLONG));
        return false;
    }
    int n = std::snprintf(spliced + length, sizeof spliced - static_cast<size_t>(length), "/%s",
                          pending + rest);
    if (n < 0 || static_cast<size_t>(n) >= sizeof spliced - static_cast<size_t>(length)) {
        say("cannot open directory %s%s: %s\n", walked, name, std::strerror(ENAMETOOLONG));
        return false;
    }
    std::memcpy(pending, spliced, std::strlen(spliced) + 1);
    return true;
}

// A directory on the way to the captures is one that nobody but the operator
// and root can change: whoever may rename what is in it could move the
// capture directory away between runs and put another back (an earlier
// run's, with another subject's palm).  A sticky directory such as /tmp lets
// each user rename only their own.
bool trusted_passage(int fd, const char *walked, const char *dir_path)
{
    const char *shown = walked[0] != '\0' ? walked : "./";
    struct stat info;
    if (fstat(fd, &info) != 0) {
        say("cannot open directory %s: %s\n", shown, std::strerror(errno));
        return false;
    }
    if (!trusted_owner(info.st_uid)) {
        refuse_dir(dir_path, "%s is owned by uid %u, not by you or root; build with another "
                   "CAPTURE_DIR", shown, static_cast<unsigned>(info.st_uid));
        return false;
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0) {
        refuse_dir(dir_path, "%s is writable by group or others (mode %04o) and not sticky; run "
                   "chmod go-w %s or build with another CAPTURE_DIR", shown,
                   static_cast<unsigned>(info.st_mode & 07777), shown);
        return false;
    }
    return true;
}

// The directory that holds the captures must be the operator's and closed
// to everyone else: nobody else may delete the files or plant their own.
bool trusted_final_dir(int fd, const char *dir_path)
{
    struct stat info;
    if (fstat(fd, &info) != 0) {
        say("cannot open directory %s: %s\n", dir_path, std::strerror(errno));
        return false;
    }
    if (info.st_uid != geteuid()) {
        refuse_dir(dir_path, "owned by uid %u, not by you; remove it or build with another "
                   "CAPTURE_DIR", static_cast<unsigned>(info.st_uid));
        return false;
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        refuse_dir(dir_path, "writable by group or others (mode %04o); run chmod go-w %s or "
                   "build with another CAPTURE_DIR", static_cast<unsigned>(info.st_mode & 07777),
                   dir_path);
        return false;
    }
    return true;
}

// Copies the component of `path` that starts at or after `at` into `name`
// and moves `at` past it; false when the path is walked to its end.
bool next_component(const char *path, size_t &at, char *name)
{
    while (path[at] == '/')
        ++at;
    size_t end = at;
    while (path[end] != '\0' && path[end] != '/')
        ++end;
    std::memcpy(name, path + at, end - at);
    name[end - at] = '\0';
    bool found = end > at;
    at = end;
    return found;
}

// Goes on with the walk at the target of the link `name` below `fd`, held
// by `link` and owned by `owner`, when the operator may trust the link:
// `pending` and `at` then hold the target and the rest of the path, and `fd`
// and `walked` where an absolute target starts.
bool follow_link(int &fd, int link, const char *name, uid_t owner, int &links_followed,
                 char *pending, size_t &at, char *walked, const char *dir_path)
{
    if (!trusted_owner(owner)) {
        refuse_dir(dir_path, "%s%s is a symbolic link owned by uid %u; remove it or build with "
                   "another CAPTURE_DIR", walked, name, static_cast<unsigned>(owner));
        return false;
    }
    if (++links_followed > MAX_LINKS_FOLLOWED) {
        refuse_dir(dir_path, "%s", std::strerror(ELOOP));
        return false;
    }
    if (!splice_link(link, name, pending, at, walked))
        return false;
    at = 0;
    if (pending[0] == '/') {
        close(fd);
        fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        std::snprintf(walked, PATH_BUFFER_SIZE, "/");
    }
    return fd >= 0;
}

// Opens the capture directory one component at a time, from the root or the
// working directory, so that what is checked is what is used.  Every
// directory passed through must be one that only the operator or root can
// change (trusted_passage) before anything in it is looked at or made.  Each
// component is looked at before it is entered, never through a link; a
// missing one is made.  A symbolic link is followed only when the operator or
// root made it (a link to a bigger disk, say), by walking its target the same
// way; one that another user planted in a shared folder such as /tmp is
// refused.  A link is opened itself (O_PATH), and judged and read through
// that one handle, so that the link read is the link judged even when
// another is swapped in at its name.
bool open_capture_dir(const char *dir_path, CaptureDir &dir)
{
    char pending[PATH_BUFFER_SIZE];  // the path still to walk
    char walked[PATH_BUFFER_SIZE];   // the path walked so far, for messages
    char name[PATH_BUFFER_SIZE];
    std::snprintf(pending, sizeof pending, "%s", dir_path);
    std::snprintf(walked, sizeof walked, "%s", pending[0] == '/' ? "/" : "");
    int fd = open(walked[0] == '/' ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    size_t at = 0;
    int links_followed = 0;
    while (fd >= 0 && next_component(pending, at, name)) {
        if (std::strcmp(name, ".") == 0)
            continue;
        if (!trusted_passage(fd, walked, dir_path)) {
            close(fd);
            return false;
        }
        int handle = openat(fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        bool missing = handle < 0 && errno == ENOENT;
        struct stat info;
        if (handle >= 0 && fstat(handle, &info) == 0 && S_ISLNK(info.st_mode)) {
            bool followed = follow_link(fd, handle, name, info.st_uid, links_followed, pending,
                                        at, walked, dir_path);
            close(handle);
            if (!followed) {
                close(fd);
                return false;
            }
            continue;
        }
        if (handle >= 0)
            close(handle);
        int next = enter_dir(fd, name, missing, walked);
        close(fd);
        fd = next;
        size_t shown = std::strlen(walked);
        std::snprintf(walked + shown, sizeof walked - shown, "%s/", name);
    }
    if (fd < 0)
        return false;
    if (!trusted_final_dir(fd, dir_path)) {
        close(fd);
        return false;
    }
    dir.fd = fd;
    return true;
}

void close_capture_dir(CaptureDir &dir)
{
    close(dir.fd);
    dir.fd = -1;
}

int create_in(const CaptureDir &dir, const char *name)
{
    int fd = openat(dir.fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0)
        fchmod(fd, 0600);  // whatever the umask
    return fd;
}

bool rename_in(const CaptureDir &dir, const char *from, const char *to)
{
    return renameat(dir.fd, from, dir.fd, to) == 0;
}

bool sync_dir(const CaptureDir &dir)
{
    return fsync(dir.fd) == 0;
}

void remove_in(const CaptureDir &dir, const char *name)
{
    unlinkat(dir.fd, name, 0);
}

void remove_leftover_in(const CaptureDir &dir, const char *name)
{
    struct stat info;
    if (fstatat(dir.fd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
        info.st_uid == geteuid())
        unlinkat(dir.fd, name, 0);
}

bool write_fd(int fd, const unsigned char *bytes, size_t size, size_t &written)
{
    ssize_t n = write(fd, bytes, size);
    written = n > 0 ? static_cast<size_t>(n) : 0;
    return n >= 0;
}

bool sync_and_close(int fd)
{
    bool synced = fsync(fd) == 0;
    return close(fd) == 0 && synced;
}

#endif

// ----- the Windows half -----

#ifdef _WIN32

bool is_separator(char c)
{
    return c == '/' || c == '\\';
}

// The capture folder is the operator's alone.  The tool makes only its last
// folder, never one above it (they belong to whoever owns that part of the
// disk), and gives it a protected access list that admits only the operator and
// SYSTEM: nothing is inherited from the parent, and the files made in it
// inherit that list.  A folder already there is used only when the operator
// owns it and its access list lets nobody in but the operator, SYSTEM and
// Administrators, on the folder and on the files it passes on to.  No folder
// on the way, the capture folder included, may be a reparse point (a junction
// or a symbolic link), and none may let another account delete, rename or
// re-permission what it holds: such an account could move the capture folder
// away between runs and put an older one back.  Each folder is held open
// without delete sharing from its check until the frame is stored, so none
// can be renamed or replaced in between; the files are opened, renamed and
// removed relative to the held capture folder, never by a path, so what is
// done is done in the folder that was judged.  Write sharing stays allowed on
// the held folders: the rename into the capture folder needs it.
// Every path is UTF-16, converted once from the compiled-in UTF-8, and goes to
// the W calls: a folder named in any script is the folder used.
constexpr DWORD CAPTURE_FOLDER_ACCESS = FILE_ALL_ACCESS;
constexpr DWORD INHERITED_BY_FILES_AND_FOLDERS = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
// Room for an access list of two entries, each with the largest SID.
constexpr DWORD PRIVATE_ACL_SIZE =
    sizeof(ACL) + 2 * (sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE);
// The rights on a folder on the way that let an account take away or swap
// what the folder holds, or give itself any right it lacks.
constexpr DWORD RIGHTS_OVER_WHAT_A_FOLDER_HOLDS =
    DELETE | FILE_DELETE_CHILD | WRITE_DAC | WRITE_OWNER;
// Any right at all, for the capture folder itself.
constexpr DWORD ANY_RIGHT = ~static_cast<DWORD>(0);
// NT SERVICE\TrustedInstaller, the account that owns Windows' own folders:
// S-1-5-80-956008885-3418522649-1831038044-1851417819-2573350838.
constexpr DWORD TRUSTED_INSTALLER_SUBAUTHORITIES[] = {80, 956008885, 3418522649, 1831038044,
                                                      1851417819, 2573350838};
constexpr BYTE TRUSTED_INSTALLER_SUBAUTHORITY_COUNT = 6;
static_assert(sizeof TRUSTED_INSTALLER_SUBAUTHORITIES / sizeof(DWORD) ==
                  TRUSTED_INSTALLER_SUBAUTHORITY_COUNT,
              "TrustedInstaller's SID has six subauthorities");
// The icacls line that gives a folder the access list the tool makes:
// inherited entries off, the operator and SYSTEM with full control passed on
// to files and folders.  SYSTEM goes by its SID, whose name differs with the
// language of Windows.  The explicit grants to remove follow it, by SID.
constexpr char ICACLS_PRIVATE_FOLDER[] =
    "icacls \"%s\" /inheritance:r /grant:r \"%%USERNAME%%:(OI)(CI)F\" \"*S-1-5-18:(OI)(CI)F\"";
constexpr int SID_TEXT_SIZE = 192;
constexpr int ACCOUNT_NAME_SIZE = 256;
static_assert(PATH_BUFFER_SIZE * sizeof(wchar_t) < 0xFFFF,
              "a name of PATH_BUFFER_SIZE characters fits a UNICODE_STRING's 16-bit length");

// What NtSetInformationFile takes to rename a file (FILE_RENAME_INFORMATION)
// and to delete it (FILE_DISPOSITION_INFORMATION), and their class numbers,
// written out here: not every SDK's winternl.h has them.  (SetFileInformation-
// ByHandle's rename, which would do as well on Windows, fails under wine.)
struct RenameRequest {
    BOOLEAN replace_if_exists;
    HANDLE root_directory;  // the new name is relative to this folder
    ULONG name_bytes;
    WCHAR name[PATH_BUFFER_SIZE];
};
struct DeleteRequest {
    BOOLEAN delete_file;
};
constexpr auto RENAME_REQUEST_CLASS = static_cast<FILE_INFORMATION_CLASS>(10);
constexpr auto DELETE_REQUEST_CLASS = static_cast<FILE_INFORMATION_CLASS>(13);

// The errno that says what a Windows error code does.
int errno_for(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ENOENT;
    case ERROR_ACCESS_DENIED: return EACCES;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS: return EEXIST;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return EBUSY;
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_INSUFFICIENT_BUFFER: return ENAMETOOLONG;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_NO_UNICODE_TRANSLATION: return EILSEQ;
    case ERROR_DIRECTORY: return EISDIR;
    default: return EIO;
    }
}

// `utf8` as UTF-16 in `wide` (PATH_BUFFER_SIZE characters); false with errno
// set when it is not UTF-8 or does not fit.
bool to_utf16(const char *utf8, wchar_t *wide)
{
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, wide, PATH_BUFFER_SIZE) > 0)
        return true;
    errno = errno_for(GetLastError());
    return false;
}

// Reads the operator's SIDs from the token this process runs with, and makes
// the well-known ones; false when the token cannot be read.
bool read_accounts(Accounts &accounts)
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;
    alignas(DWORD) unsigned char user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    alignas(DWORD) unsigned char owner[sizeof(TOKEN_OWNER) + SECURITY_MAX_SID_SIZE];
    DWORD size = 0;
    bool read = GetTokenInformation(token, TokenUser, user, sizeof user, &size) &&
                CopySid(SECURITY_MAX_SID_SIZE, accounts.user,
                        reinterpret_cast<TOKEN_USER *>(user)->User.Sid);
    if (read && (!GetTokenInformation(token, TokenOwner, owner, sizeof owner, &size) ||
                 !CopySid(SECURITY_MAX_SID_SIZE, accounts.default_owner,
                          reinterpret_cast<TOKEN_OWNER *>(owner)->Owner)))
        read = CopySid(SECURITY_MAX_SID_SIZE, accounts.default_owner, accounts.user);
    CloseHandle(token);
    DWORD system_size = SECURITY_MAX_SID_SIZE, administrators_size = SECURITY_MAX_SID_SIZE;
    SID_IDENTIFIER_AUTHORITY nt_authority = SECURITY_NT_AUTHORITY;
    PSID trusted_installer = accounts.trusted_installer;
    if (!read ||
        !CreateWellKnownSid(WinLocalSystemSid, nullptr, accounts.system, &system_size) ||
        !CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, accounts.administrators,
                            &administrators_size) ||
        !InitializeSid(trusted_installer, &nt_authority, TRUSTED_INSTALLER_SUBAUTHORITY_COUNT))
        return false;
    for (BYTE i = 0; i < TRUSTED_INSTALLER_SUBAUTHORITY_COUNT; ++i)
        *GetSidSubAuthority(trusted_installer, i) = TRUSTED_INSTALLER_SUBAUTHORITIES[i];
    return true;
}

bool is_operator(PSID sid, const Accounts &accounts)
{
    return EqualSid(sid, const_cast<unsigned char *>(accounts.user)) ||
           EqualSid(sid, const_cast<unsigned char *>(accounts.default_owner));
}

// Whether `sid` may hold rights on a folder: the operator, SYSTEM and
// Administrators anywhere, TrustedInstaller on the folders on the way.
bool admitted(PSID sid, const Accounts &accounts, bool on_the_way)
{
    return is_operator(sid, accounts) ||
           EqualSid(sid, const_cast<unsigned char *>(accounts.system)) ||
           EqualSid(sid, const_cast<unsigned char *>(accounts.administrators)) ||
           (on_the_way && EqualSid(sid, const_cast<unsigned char *>(accounts.trusted_installer)));
}

// The entry of `dacl` at `index` when it grants an account that is not
// admitted any of `rights`, else null.  Denying entries grant nothing.  On a
// folder on the way, entries that only pass rights on to what is made in it
// later do not count; on the capture folder they do, as the frames get them.
// An allowing entry of another kind than the plain one (an object or a
// conditional entry) counts as a grant to a stranger: the tool does not read
// such entries, and a folder the operator set up has none.
ACE_HEADER *stranger_grant(ACL *dacl, DWORD index, const Accounts &accounts, bool on_the_way,
                           DWORD rights)
{
    ACE_HEADER *header = nullptr;
    if (!GetAce(dacl, index, reinterpret_cast<void **>(&header)))
        return nullptr;
    switch (header->AceType) {
    case ACCESS_DENIED_ACE_TYPE:
    case ACCESS_DENIED_OBJECT_ACE_TYPE:
    case ACCESS_DENIED_CALLBACK_ACE_TYPE:
    case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE:
        return nullptr;
    case ACCESS_ALLOWED_ACE_TYPE:
        break;
    default:
        return header;
    }
    if (on_the_way && (header->AceFlags & INHERIT_ONLY_ACE) != 0)
        return nullptr;
    auto *ace = reinterpret_cast<ACCESS_ALLOWED_ACE *>(header);
    ACCESS_MASK granted = ace->Mask;
    GENERIC_MAPPING file_mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                                    FILE_ALL_ACCESS};
    MapGenericMask(&granted, &file_mapping);
    if ((granted & rights) == 0 || admitted(&ace->SidStart, accounts, on_the_way))
        return nullptr;
    return header;
}

// The SID of an allowing entry, or null for an entry of another kind.
PSID entry_sid(ACE_HEADER *header)
{
    return header->AceType == ACCESS_ALLOWED_ACE_TYPE
               ? &reinterpret_cast<ACCESS_ALLOWED_ACE *>(header)->SidStart
               : nullptr;
}

// The account `sid` as DOMAIN\name when the system knows it, else as its SID.
void account_text(PSID sid, char *text, size_t text_size)
{
    wchar_t name[ACCOUNT_NAME_SIZE], domain[ACCOUNT_NAME_SIZE], both[2 * ACCOUNT_NAME_SIZE + 2];
    DWORD name_size = ACCOUNT_NAME_SIZE, domain_size = ACCOUNT_NAME_SIZE;
    SID_NAME_USE use;
    if (sid != nullptr &&
        LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use)) {
        std::swprintf(both, sizeof both / sizeof both[0], domain[0] != L'\0' ? L"%ls\\%ls" : L"%ls%ls",
                      domain, name);
        if (WideCharToMultiByte(CP_UTF8, 0, both, -1, text, static_cast<int>(text_size), nullptr,
                                nullptr) > 0)
            return;
    }
    LPSTR sid_text = nullptr;
    if (sid != nullptr && ConvertSidToStringSidA(sid, &sid_text)) {
        std::snprintf(text, text_size, "%s", sid_text);
        LocalFree(sid_text);
    } else {
        std::snprintf(text, text_size, "an object or conditional entry");
    }
}

// `dir_path` up to byte `length` as Windows writes a folder for its own
// commands: backslashes, no separator at the end (a backslash before the
// closing quote would escape it).
void windows_folder_text(const char *dir_path, size_t length, char *text, size_t text_size)
{
    while (length > 1 && is_separator(dir_path[length - 1]) && dir_path[length - 2] != ':')
        --length;
    std::snprintf(text, text_size, "%.*s", static_cast<int>(length), dir_path);
    for (char *c = text; *c != '\0'; ++c)
        if (*c == '/')
            *c = '\\';
}

// A capture folder with the owner `owner` and the access list `dacl` (null:
// none) is used only when the operator owns it and the list admits nobody
// but the operator, SYSTEM and Administrators.  Otherwise says why, with the
// icacls line that closes it.
bool private_capture_acl(PSID owner, ACL *dacl, const Accounts &accounts, const char *dir_path)
{
    bool owns = owner != nullptr && is_operator(owner, accounts);
    // The explicit grants to strangers, for icacls to remove; inherited ones
    // go with /inheritance:r.
    char remove[PATH_BUFFER_SIZE] = "";
    char first[ACCOUNT_NAME_SIZE * 2 + 2] = "";
    for (DWORD i = 0; owns && dacl != nullptr && i < dacl->AceCount; ++i) {
        ACE_HEADER *grant = stranger_grant(dacl, i, accounts, false, ANY_RIGHT);
        if (grant == nullptr)
            continue;
        if (first[0] == '\0')
            account_text(entry_sid(grant), first, sizeof first);
        LPSTR sid_text = nullptr;
        if ((grant->AceFlags & INHERITED_ACE) == 0 && entry_sid(grant) != nullptr &&
            ConvertSidToStringSidA(entry_sid(grant), &sid_text)) {
            size_t used = std::strlen(remove);
            std::snprintf(remove + used, sizeof remove - used, "%s *%s",
                          used == 0 ? " /remove:g" : "", sid_text);
            LocalFree(sid_text);
        }
    }
    bool null_dacl = owns && dacl == nullptr;
    if (!owns) {
        refuse_dir(dir_path, "not owned by you; remove it or build with another CAPTURE_DIR");
        return false;
    }
    if (!null_dacl && first[0] == '\0')
        return true;
    char folder_text[PATH_BUFFER_SIZE], icacls[2 * PATH_BUFFER_SIZE];
    windows_folder_text(dir_path, std::strlen(dir_path), folder_text, sizeof folder_text);
    int n = std::snprintf(icacls, sizeof icacls, ICACLS_PRIVATE_FOLDER, folder_text);
    if (n > 0 && static_cast<size_t>(n) < sizeof icacls)
        std::snprintf(icacls + n, sizeof icacls - static_cast<size_t>(n), "%s", remove);
    if (null_dacl)
        refuse_dir(dir_path, "it has no access list, so every account may read, replace or "
                   "delete the frames; run %s", icacls);
    else
        refuse_dir(dir_path, "its access list lets %s in; run %s", first, icacls);
    return false;
}

// A folder on the way (the first `shown` bytes of `dir_path`) with the access
// list `dacl` (null: none) is passed only when no account but the operator,
// SYSTEM, Administrators and TrustedInstaller may delete, rename or
// re-permission what it holds.
bool closed_passage_acl(ACL *dacl, const Accounts &accounts, const char *dir_path, int shown)
{
    char stranger[ACCOUNT_NAME_SIZE * 2 + 2] = "";
    bool null_dacl = dacl == nullptr;
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount && stranger[0] == '\0'; ++i) {
        ACE_HEADER *grant =
            stranger_grant(dacl, i, accounts, true, RIGHTS_OVER_WHAT_A_FOLDER_HOLDS);
        if (grant != nullptr)
            account_text(entry_sid(grant), stranger, sizeof stranger);
    }
    if (null_dacl)
        refuse_dir(dir_path, "%.*s has no access list, so any account may move what it holds; "
                   "give it one or build with another CAPTURE_DIR", shown, dir_path);
    else if (stranger[0] != '\0')
        refuse_dir(dir_path, "%.*s lets %s delete, rename or re-permission what it holds; take "
                   "that right away or build with another CAPTURE_DIR", shown, dir_path, stranger);
    return !null_dacl && stranger[0] == '\0';
}

// Judges the held folder (the first `shown` bytes of `dir_path`) by its owner
// and access list: as the capture folder when `last`, else as a folder on
// the way.
bool judge_folder(HANDLE folder, bool last, const Accounts &accounts, const char *dir_path,
                  int shown)
{
    PSID owner = nullptr;
    ACL *dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD error = GetSecurityInfo(folder, SE_FILE_OBJECT,
                                  OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                  nullptr, &dacl, nullptr, &descriptor);
    if (error != ERROR_SUCCESS) {
        say("cannot open directory %.*s: %s\n", shown, dir_path, std::strerror(errno_for(error)));
        return false;
    }
    bool judged = last ? private_capture_acl(owner, dacl, accounts, dir_path)
                       : closed_passage_acl(dacl, accounts, dir_path, shown);
    LocalFree(descriptor);
    return judged;
}

// Makes the folder `path`, owned by `user` and open to `user` and SYSTEM alone.
bool make_private_folder(const wchar_t *path, const Accounts &accounts)
{
    PSID user = const_cast<unsigned char *>(accounts.user);
    PSID system = const_cast<unsigned char *>(accounts.system);
    alignas(DWORD) unsigned char acl_buffer[PRIVATE_ACL_SIZE];
    ACL *acl = reinterpret_cast<ACL *>(acl_buffer);
    SECURITY_DESCRIPTOR descriptor;
    if (!InitializeAcl(acl, sizeof acl_buffer, ACL_REVISION) ||
        !AddAccessAllowedAceEx(acl, ACL_REVISION, INHERITED_BY_FILES_AND_FOLDERS,
                               CAPTURE_FOLDER_ACCESS, user) ||
        !AddAccessAllowedAceEx(acl, ACL_REVISION, INHERITED_BY_FILES_AND_FOLDERS,
                               CAPTURE_FOLDER_ACCESS, system) ||
        !InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorOwner(&descriptor, user, FALSE) ||
        !SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
        return false;
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, &descriptor, FALSE};
    return CreateDirectoryW(path, &attributes) != 0;
}

// Says that the capture folder's parent (the first `length` bytes of
// `dir_path`) is missing, and which folder would do for this account: the
// same last folder in the operator's own Temp folder.
void refuse_missing_parent(const char *dir_path, size_t length)
{
    wchar_t temp[PATH_BUFFER_SIZE];
    char suggestion[PATH_BUFFER_SIZE];
    DWORD temp_length = GetTempPathW(PATH_BUFFER_SIZE, temp);
    if (temp_length == 0 || temp_length >= PATH_BUFFER_SIZE ||
        WideCharToMultiByte(CP_UTF8, 0, temp, -1, suggestion, PATH_BUFFER_SIZE, nullptr,
                            nullptr) == 0)
        std::snprintf(suggestion, sizeof suggestion, "C:/Users/<you>/AppData/Local/Temp/");
    for (char *c = suggestion; *c != '\0'; ++c)
        if (*c == '\\')
            *c = '/';
    refuse_dir(dir_path, "%.*s does not exist; build for this account with -DCAPTURE_DIR=%s%s",
               static_cast<int>(length), dir_path, suggestion, dir_path + length);
}

// Opens the folder that `path` names, without following it if it is a
// reparse point, held against deletion and renaming.
HANDLE hold_folder(const wchar_t *path)
{
    return CreateFileW(path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | READ_CONTROL,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// Whether the held folder `path` is a plain folder: a directory and no
// reparse point, by its handle and by its name (wine shows a link only so).
bool plain_folder(HANDLE folder, const wchar_t *path)
{
    BY_HANDLE_FILE_INFORMATION info;
    DWORD by_name = GetFileAttributesW(path);
    return GetFileInformationByHandle(folder, &info) &&
           (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
           (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
           by_name != INVALID_FILE_ATTRIBUTES && (by_name & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

void close_capture_dir(CaptureDir &dir)
{
    while (dir.held_count > 0)
        CloseHandle(dir.held[--dir.held_count]);
}

// Walks `dir_path` from its drive (or from the working folder) one folder at
// a time, checking and holding each; makes the last one when it is missing.
bool open_capture_dir(const char *dir_path, CaptureDir &dir)
{
    if (!to_utf16(dir_path, dir.path)) {
        refuse_dir(dir_path, "%s", std::strerror(errno));
        return false;
    }
    if (!read_accounts(dir.accounts)) {
        refuse_dir(dir_path, "cannot read the current user: %s",
                   std::strerror(errno_for(GetLastError())));
        return false;
    }

    size_t length = std::wcslen(dir.path);
    size_t start = is_separator(dir_path[0]) ? 1 : 0;
    if (length > 2 && dir.path[1] == L':')  // a drive's root is no folder to check
        start = 3;
    wchar_t folder[PATH_BUFFER_SIZE];
    // The UTF-8 path keeps its separators where the UTF-16 one has them; the
    // byte at which each folder ends there is for messages.
    size_t utf8_end = start;
    for (size_t end = start; end < length; ++end) {
        if (dir.path[end] != L'/' && dir.path[end] != L'\\')
            continue;
        while (!is_separator(dir_path[utf8_end]))
            ++utf8_end;
        bool last = end + 1 == length;
        std::wmemcpy(folder, dir.path, end);
        folder[end] = L'\0';
        int shown = static_cast<int>(utf8_end + 1);

        HANDLE held = hold_folder(folder);
        if (held == INVALID_HANDLE_VALUE && last && GetLastError() == ERROR_FILE_NOT_FOUND) {
            if (!make_private_folder(folder, dir.accounts) &&
                GetLastError() != ERROR_ALREADY_EXISTS) {
                say("cannot create directory %s: %s\n", dir_path,
                    std::strerror(errno_for(GetLastError())));
                close_capture_dir(dir);
                return false;
            }
            held = hold_folder(folder);
        }
        if (held == INVALID_HANDLE_VALUE) {
            DWORD error = GetLastError();
            if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
                size_t parent = std::strlen(dir_path) - 1;
                while (parent > 0 && !is_separator(dir_path[parent - 1]))
                    --parent;
                refuse_missing_parent(dir_path, parent);
            } else {
                say("cannot open directory %.*s: %s\n", shown, dir_path,
                    std::strerror(errno_for(error)));
            }
            close_capture_dir(dir);
            return false;
        }
        dir.held[dir.held_count++] = held;
        if (!plain_folder(held, folder)) {
            refuse_dir(dir_path, "%.*s is a junction, a symbolic link or no folder; remove it "
                       "or build with another CAPTURE_DIR", shown, dir_path);
            close_capture_dir(dir);
            return false;
        }
        if (!judge_folder(held, last, dir.accounts, dir_path, shown)) {
            close_capture_dir(dir);
            return false;
        }
        if (!last && dir.held_count == MAX_FOLDERS_ON_THE_WAY) {
            refuse_dir(dir_path, "more than %d folders deep", MAX_FOLDERS_ON_THE_WAY);
            close_capture_dir(dir);
            return false;
        }
        ++utf8_end;
    }
    if (dir.held_count == 0) {  // a drive's root: nothing the files could be opened relative to
        refuse_dir(dir_path, "a drive's root is not judged; build with a CAPTURE_DIR below it");
        return false;
    }
    return true;
}

// Opens `name` in the held capture folder, relative to its handle (so a
// junction or a rename on the folder's path since it was judged changes
// nothing), never following a reparse point at that name.  `disposition` is
// FILE_CREATE (a new file, or nothing) or FILE_OPEN.  Null with errno set on
// failure.
HANDLE open_in(const CaptureDir &dir, const char *name, ACCESS_MASK access, ULONG disposition)
{
    wchar_t wide[PATH_BUFFER_SIZE];
    if (!to_utf16(name, wide))
        return nullptr;
    size_t characters = std::wcslen(wide);
    UNICODE_STRING object_name;
    object_name.Buffer = wide;
    object_name.Length = static_cast<USHORT>(characters * sizeof(wchar_t));
    object_name.MaximumLength = static_cast<USHORT>(object_name.Length + sizeof(wchar_t));
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &object_name, OBJ_CASE_INSENSITIVE,
                               dir.held[dir.held_count - 1], nullptr);
    IO_STATUS_BLOCK io;
    HANDLE file = nullptr;
    NTSTATUS status = NtCreateFile(&file, access | SYNCHRONIZE, &attributes, &io, nullptr,
                                   FILE_ATTRIBUTE_NORMAL, 0, disposition,
                                   FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT |
                                       FILE_OPEN_REPARSE_POINT,
                                   nullptr, 0);
    if (!NT_SUCCESS(status)) {
        errno = errno_for(RtlNtStatusToDosError(status));
        return nullptr;
    }
    return file;
}

// Marks the open file for deletion and closes it: it goes when closed.
void delete_and_close(HANDLE file)
{
    DeleteRequest disposition = {TRUE};
    IO_STATUS_BLOCK io;
    NtSetInformationFile(file, &io, &disposition, sizeof disposition, DELETE_REQUEST_CLASS);
    CloseHandle(file);
}

int create_in(const CaptureDir &dir, const char *name)
{
    // The new file inherits the capture folder's access list.
    HANDLE file = open_in(dir, name, GENERIC_WRITE | DELETE, FILE_CREATE);
    if (file == nullptr)
        return -1;
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        delete_and_close(file);
        errno = EMFILE;
    }
    return fd;
}

bool rename_in(const CaptureDir &dir, const char *from, const char *to)
{
    wchar_t wide_to[PATH_BUFFER_SIZE];
    if (!to_utf16(to, wide_to))
        return false;
    HANDLE file = open_in(dir, from, DELETE | FILE_WRITE_DATA, FILE_OPEN);
    if (file == nullptr)
        return false;
    // The new name is relative to the held folder too.
    size_t name_bytes = std::wcslen(wide_to) * sizeof(wchar_t);
    RenameRequest rename = {};
    rename.replace_if_exists = TRUE;
    rename.root_directory = dir.held[dir.held_count - 1];
    rename.name_bytes = static_cast<ULONG>(name_bytes);
    std::memcpy(rename.name, wide_to, name_bytes + sizeof(wchar_t));
    IO_STATUS_BLOCK io;
    NTSTATUS status = NtSetInformationFile(
        file, &io, &rename, static_cast<ULONG>(offsetof(RenameRequest, name) + name_bytes),
        RENAME_REQUEST_CLASS);
    bool renamed = NT_SUCCESS(status);
    int rename_error = errno_for(RtlNtStatusToDosError(status));
    // Flushing the file under its new name makes the file system write out
    // its metadata, the new name with it: what syncing the directory does
    // elsewhere.
    if (renamed)
        FlushFileBuffers(file);
    CloseHandle(file);
    if (!renamed)
        errno = rename_error;
    return renamed;
}

bool sync_dir(const CaptureDir &)
{
    return true;  // rename_in flushed the renamed file
}

void remove_in(const CaptureDir &dir, const char *name)
{
    HANDLE file = open_in(dir, name, DELETE, FILE_OPEN);
    if (file != nullptr)
        delete_and_close(file);
}

// A file of the operator's, not a folder or a reparse point (a link or
// junction, which would be removed in place of a file): it is opened itself
// and judged through that handle, so the file judged is the file removed.
void remove_leftover_in(const CaptureDir &dir, const char *name)
{
    HANDLE file = open_in(dir, name, DELETE | READ_CONTROL | FILE_READ_ATTRIBUTES, FILE_OPEN);
    if (file == nullptr)
        return;
    BY_HANDLE_FILE_INFORMATION info;
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    bool ours = GetFileInformationByHandle(file, &info) &&
                (info.dwFileAttributes &
                 (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
                GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                nullptr, nullptr, &descriptor) == ERROR_SUCCESS &&
                owner != nullptr && is_operator(owner, dir.accounts);
    if (descriptor != nullptr)
        LocalFree(descriptor);
    if (ours)
        delete_and_close(file);
    else
        CloseHandle(file);
}

bool write_fd(int fd, const unsigned char *bytes, size_t size, size_t &written)
{
    int n = _write(fd, bytes, static_cast<unsigned>(size));
    written = n > 0 ? static_cast<size_t>(n) : 0;
    return n >= 0;
}

bool sync_and_close(int fd)
{
    bool synced = _commit(fd) == 0;
    return _close(fd) == 0 && synced;
}

#endif

}  // namespace
