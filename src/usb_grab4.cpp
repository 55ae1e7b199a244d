// usb_grab4: one capture run of the USB palm-imaging camera module.
//
// Finds the module by its vendor id, configures it, plays the fixed start-up
// script of command words, stores three background frames, asks the operator
// for a palm, waits ten seconds, stores the palm frame, sends the closing
// command and exits.  Every frame goes whole, header included, into a file of
// its own.  Every USB operation is a synchronous libusb call with a time-out.
//
// The file reads as the run: the constants, the command exchange (sendcmd),
// the frame grabber (grab), opening the module, and main playing the script.
// How a frame is stored on the disk follows at the end, in a section of its
// own with a POSIX and a Windows half.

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
#include <cwchar>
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

// Every line goes out at once: the operator reads the prompt during the wait,
// and a pipe sees each line when it happens.
void say(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fflush(stdout);
}

void pause_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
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
    // The prompt is UTF-8: a console shows it only with the UTF-8 code page.
    // Text mode would turn "\n" into "\r\n"; the bytes stay the ones given here.
    if (_isatty(_fileno(stdout)))
        SetConsoleOutputCP(CP_UTF8);
    _setmode(_fileno(stdout), _O_BINARY);
#endif
}

}  // namespace

int main(int, char **)
{
    prepare_console();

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
// The POSIX and the Windows half each provide the same functions; the rest
// of the section (remove_leftovers, create_temp_file, write_all, store_in,
// store_frame) is written once on top of them.
//
//   struct CaptureDir     the capture directory, once it has passed its checks
//   is_separator(c)       whether c ends a directory in a path
//   open_capture_dir(path, dir)
//                         opens (making it if missing) and checks the directory
//                         `path` and the directories on the way to it; false,
//                         after one line that says why, when it cannot be used
//   close_capture_dir(dir)
//   create_in(dir, name)  creates the new file `name` in dir exclusively,
//                         readable by the operator only; a descriptor, or -1
//                         with errno set
//   write_fd(fd, bytes, size, written)
//                         one write; false with errno set on failure
//   sync_and_close(fd)    flushes the file to the disk and closes it
//   rename_in(dir, from, to)
//                         replaces `to` by `from` in one step
//   sync_dir(dir)         makes the rename last across a power cut
//   remove_in(dir, name)  removes a file of ours, quietly
//   remove_leftover_in(dir, name)
//                         removes `name` when it is a regular file of the
//                         operator's, never following a link; anything else
//                         there, or a file that will not go, stays, quietly

namespace {

constexpr int PATH_BUFFER_SIZE = 4096;
constexpr int TEMP_NAME_ATTEMPTS = 100;
constexpr int MAX_LINKS_FOLLOWED = 40;  // as many as the kernel follows in one path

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
// owns it.  No folder on the way, the capture folder included, may be a
// reparse point (a junction or a symbolic link): it could send the frames
// elsewhere.  Each of them is held open without delete sharing from its check
// until the frame is stored, so none can be renamed, replaced or turned into a
// junction in between, and the files are then opened by their full paths.
// Every path is UTF-16, converted once from the compiled-in UTF-8, and goes to
// the W calls: a folder named in any script is the folder used.
constexpr int MAX_FOLDERS_ON_THE_WAY = 64;
constexpr DWORD CAPTURE_FOLDER_ACCESS = FILE_ALL_ACCESS;
constexpr DWORD INHERITED_BY_FILES_AND_FOLDERS = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
// Room for an access list of two entries, each with the largest SID.
constexpr DWORD PRIVATE_ACL_SIZE =
    sizeof(ACL) + 2 * (sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE);

struct CaptureDir {
    wchar_t path[PATH_BUFFER_SIZE];  // UTF-16, ends in a separator
    HANDLE held[MAX_FOLDERS_ON_THE_WAY];
    int held_count = 0;
};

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

bool path_in(const CaptureDir &dir, const char *name, wchar_t *full)
{
    wchar_t wide_name[PATH_BUFFER_SIZE];
    if (!to_utf16(name, wide_name))
        return false;
    size_t dir_length = std::wcslen(dir.path), name_length = std::wcslen(wide_name);
    if (dir_length + name_length >= PATH_BUFFER_SIZE) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::wmemcpy(full, dir.path, dir_length);
    std::wmemcpy(full + dir_length, wide_name, name_length + 1);
    return true;
}

// The operator's account: the SID of the token this process runs with, in
// `buffer`.  Null when it cannot be read.
PSID current_user(unsigned char (&buffer)[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE])
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return nullptr;
    DWORD size = 0;
    bool read = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size) != 0;
    CloseHandle(token);
    return read ? reinterpret_cast<TOKEN_USER *>(buffer)->User.Sid : nullptr;
}

// Makes the folder `path`, owned by `user` and open to `user` and SYSTEM alone.
bool make_private_folder(const wchar_t *path, PSID user)
{
    unsigned char system[SECURITY_MAX_SID_SIZE];
    DWORD system_size = sizeof system;
    alignas(DWORD) unsigned char acl_buffer[PRIVATE_ACL_SIZE];
    ACL *acl = reinterpret_cast<ACL *>(acl_buffer);
    SECURITY_DESCRIPTOR descriptor;
    if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &system_size) ||
        !InitializeAcl(acl, sizeof acl_buffer, ACL_REVISION) ||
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

// Whether `user` owns the held folder.
bool owned_by(HANDLE folder, PSID user)
{
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(folder, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                        nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    bool owns = EqualSid(owner, user) != 0;
    LocalFree(descriptor);
    return owns;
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
    unsigned char user_buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    PSID user = current_user(user_buffer);
    if (user == nullptr) {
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

        HANDLE held = hold_folder(folder);
        if (held == INVALID_HANDLE_VALUE && last && GetLastError() == ERROR_FILE_NOT_FOUND) {
            if (!make_private_folder(folder, user) && GetLastError() != ERROR_ALREADY_EXISTS) {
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
                say("cannot open directory %.*s: %s\n", static_cast<int>(utf8_end + 1), dir_path,
                    std::strerror(errno_for(error)));
            }
            close_capture_dir(dir);
            return false;
        }
        dir.held[dir.held_count++] = held;
        if (!plain_folder(held, folder)) {
            refuse_dir(dir_path, "%.*s is a junction, a symbolic link or no folder; remove it "
                       "or build with another CAPTURE_DIR", static_cast<int>(utf8_end + 1),
                       dir_path);
            close_capture_dir(dir);
            return false;
        }
        if (last && !owned_by(held, user)) {
            refuse_dir(dir_path, "not owned by you; remove it or build with another CAPTURE_DIR");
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
    return true;
}

int create_in(const CaptureDir &dir, const char *name)
{
    wchar_t full[PATH_BUFFER_SIZE];
    if (!path_in(dir, name, full))
        return -1;
    return _wopen(full, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
}

bool rename_in(const CaptureDir &dir, const char *from, const char *to)
{
    wchar_t old_path[PATH_BUFFER_SIZE], new_path[PATH_BUFFER_SIZE];
    if (!path_in(dir, from, old_path) || !path_in(dir, to, new_path))
        return false;
    // Write-through: the call returns once the move is on the disk, which is
    // what syncing the directory does elsewhere.
    if (MoveFileExW(old_path, new_path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    errno = errno_for(GetLastError());
    return false;
}

bool sync_dir(const CaptureDir &)
{
    return true;
}

void remove_in(const CaptureDir &dir, const char *name)
{
    wchar_t full[PATH_BUFFER_SIZE];
    if (path_in(dir, name, full))
        DeleteFileW(full);
}

// A file, not a folder or a reparse point (a link or junction, which
// DeleteFile would remove in place of a file); whose it is, the folder's
// access list answers.
void remove_leftover_in(const CaptureDir &dir, const char *name)
{
    wchar_t full[PATH_BUFFER_SIZE];
    if (!path_in(dir, name, full))
        return;
    DWORD attributes = GetFileAttributesW(full);
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0)
        DeleteFileW(full);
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

#else

bool is_separator(char c)
{
    return c == '/';
}

// The capture directory, held open from its check to the last rename: the
// files are created and renamed relative to this descriptor, so nothing
// swapped into the path after the check can redirect a frame.
struct CaptureDir {
    int fd = -1;
};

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


}  // namespace
