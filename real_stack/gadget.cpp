// The camera module as a USB device on the guest's real USB stack: one row of
// guest_rows.h played by the emulated module's ModuleModel through Linux's Raw
// Gadget on dummy_udc.  The model decides what the module does, as it does for
// the usbfs emulator and the Windows stand-in; this file is only the adapter
// to a gadget, and holds what a gadget sees differently from a host's view:
//
// - a gadget never learns how many bytes the host's read asked for: each frame
//   endpoint completion of the model is written whole, and the host
//   controller splits or cuts it as a real one would;
// - dummy_hcd answers CLEAR_FEATURE(ENDPOINT_HALT) itself, so a halt clearing
//   never reaches this program: the adapter halts 0x03 before the OUT that
//   the model stalls arrives (the tool's commands come in the script's
//   order), and tells the model the halt is gone when the next OUT arrives;
// - a gadget does not see a read time out, so it cannot tell which read a
//   completion after a silence would answer: once the model has nothing more
//   for the frame endpoint, the gadget sends nothing more there, and the
//   rows played here have no silence followed by data.
//
// Usage: real_stack_gadget ROW.  It prints "ready" once configured, and a line
// for each transfer it made; an unplug in the row ends the program.
#include "capture_run.h"
#include "guest_rows.h"
#include "usb_recording.h"

#include <linux/usb/ch9.h>
#include <linux/usb/raw_gadget.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

using namespace emulated_module;

namespace {

constexpr const char *UDC_DRIVER = "dummy_udc";
constexpr const char *UDC_DEVICE = "dummy_udc.0";
constexpr uint32_t EP0_BUFFER_SIZE = 4096;
constexpr uint32_t COMMAND_BUFFER_SIZE = 4096;
// The model is asked for a frame endpoint completion as large as it has.
constexpr uint32_t WHOLE_COMPLETION = 0xFFFFFFFF;

void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
void say(const char *format, ...)
{
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    std::fflush(stdout);
}

[[noreturn]] void fail(const char *what)
{
    say("gadget: %s: %s\n", what, std::strerror(errno));
    std::_Exit(1);
}

// An unplug: ending the process closes Raw Gadget, which takes the device off
// the bus at once.
[[noreturn]] void unplug()
{
    say("unplug\n");
    std::_Exit(0);
}

// A Raw Gadget transfer: its header, then the data.
template <size_t DataSize>
struct EpIo {
    alignas(usb_raw_ep_io) uint8_t bytes[sizeof(usb_raw_ep_io) + DataSize] = {};
    usb_raw_ep_io &io() { return *reinterpret_cast<usb_raw_ep_io *>(bytes); }
    uint8_t *data() { return bytes + sizeof(usb_raw_ep_io); }
};

class Gadget {
public:
    Gadget(const real_stack::GuestRow &row) : row_(row), model_(row.module) {}

    void run()
    {
        fd_ = open("/dev/raw-gadget", O_RDWR);
        if (fd_ < 0)
            fail("open /dev/raw-gadget");
        usb_raw_init init{};
        std::snprintf(reinterpret_cast<char *>(init.driver_name), UDC_NAME_LENGTH_MAX, "%s",
                      UDC_DRIVER);
        std::snprintf(reinterpret_cast<char *>(init.device_name), UDC_NAME_LENGTH_MAX, "%s",
                      UDC_DEVICE);
        init.speed = USB_SPEED_HIGH;
        if (ioctl(fd_, USB_RAW_IOCTL_INIT, &init) < 0)
            fail("USB_RAW_IOCTL_INIT");
        if (ioctl(fd_, USB_RAW_IOCTL_RUN, 0) < 0)
            fail("USB_RAW_IOCTL_RUN");
        for (;;)
            control();
    }

private:
    void control()
    {
        alignas(usb_raw_event) uint8_t fetched[sizeof(usb_raw_event) + sizeof(usb_ctrlrequest)] = {};
        usb_raw_event &event = *reinterpret_cast<usb_raw_event *>(fetched);
        event.length = sizeof(usb_ctrlrequest);
        if (ioctl(fd_, USB_RAW_IOCTL_EVENT_FETCH, fetched) < 0)
            fail("USB_RAW_IOCTL_EVENT_FETCH");
        if (event.type != USB_RAW_EVENT_CONTROL)
            return;
        usb_ctrlrequest setup;
        std::memcpy(&setup, fetched + sizeof(usb_raw_event), sizeof setup);
        uint16_t value = setup.wValue, length = setup.wLength;

        if (setup.bRequestType == USB_DIR_IN && setup.bRequest == USB_REQ_GET_DESCRIPTOR) {
            uint8_t type = static_cast<uint8_t>(value >> 8), index = static_cast<uint8_t>(value);
            if (type == USB_DT_DEVICE)
                return answer(device_descriptor(MODULE_VID, MODULE_PID), length);
            // Configuration descriptor i has configuration value i + 1.
            if (type == USB_DT_CONFIG && index < CONFIGURATION_COUNT)
                return answer(configuration_descriptor(static_cast<uint8_t>(index + 1)), length);
            return stall();  // no strings, no device qualifier
        }
        if (setup.bRequestType == USB_DIR_OUT && setup.bRequest == USB_REQ_SET_CONFIGURATION) {
            say("set_configuration %u\n", value);
            if (value != 0)
                configure();
            return acknowledge();
        }
        if (setup.bRequestType == USB_RECIP_INTERFACE &&
            setup.bRequest == USB_REQ_SET_INTERFACE)
            return acknowledge();
        stall();
    }

    void answer(const Bytes &bytes, uint16_t length)
    {
        EpIo<EP0_BUFFER_SIZE> reply;
        reply.io().length = static_cast<uint32_t>(std::min<size_t>(bytes.size(), length));
        std::memcpy(reply.data(), bytes.data(), reply.io().length);
        if (ioctl(fd_, USB_RAW_IOCTL_EP0_WRITE, reply.bytes) < 0)
            say("gadget: ep0 write: %s\n", std::strerror(errno));
    }

    void acknowledge()
    {
        EpIo<0> status;
        if (ioctl(fd_, USB_RAW_IOCTL_EP0_READ, status.bytes) < 0)
            say("gadget: ep0 status: %s\n", std::strerror(errno));
    }

    void stall()
    {
        if (ioctl(fd_, USB_RAW_IOCTL_EP0_STALL, 0) < 0)
            say("gadget: ep0 stall: %s\n", std::strerror(errno));
    }

    // Both configurations have the same endpoints: they are enabled once,
    // at the first SET_CONFIGURATION, and serve every later one.
    void configure()
    {
        if (configured_)
            return;
        configured_ = true;
        frame_ep_ = enable(FRAME_ENDPOINT);
        reply_ep_ = enable(REPLY_ENDPOINT);
        command_ep_ = enable(COMMAND_ENDPOINT);
        if (ioctl(fd_, USB_RAW_IOCTL_VBUS_DRAW, 100) < 0)
            fail("USB_RAW_IOCTL_VBUS_DRAW");
        if (ioctl(fd_, USB_RAW_IOCTL_CONFIGURE, 0) < 0)
            fail("USB_RAW_IOCTL_CONFIGURE");
        std::thread([this] { commands(); }).detach();
        std::thread([this] { replies(); }).detach();
        std::thread([this] { frames(); }).detach();
        say("ready\n");
    }

    int enable(uint8_t address)
    {
        usb_endpoint_descriptor endpoint{};
        endpoint.bLength = USB_DT_ENDPOINT_SIZE;
        endpoint.bDescriptorType = USB_DT_ENDPOINT;
        endpoint.bEndpointAddress = address;
        endpoint.bmAttributes = USB_ENDPOINT_XFER_BULK;
        endpoint.wMaxPacketSize = real_stack::PACKET_SIZE;
        int handle = ioctl(fd_, USB_RAW_IOCTL_EP_ENABLE, &endpoint);
        if (handle < 0)
            fail("USB_RAW_IOCTL_EP_ENABLE");
        return handle;
    }

    // The module's answer to the next scripted command, asked of a copy of
    // the model so that the module itself is not moved on.
    bool next_command_stalls()
    {
        const std::vector<ScriptStep> &script = capture_script();
        while (next_step_ < script.size() && script[next_step_].kind != ScriptStep::Kind::command)
            ++next_step_;
        if (next_step_ == script.size())
            return false;
        ModuleModel probe = model_;
        const ScriptStep &step = script[next_step_];
        std::optional<Completion> done = probe.submit(COMMAND_ENDPOINT, command_bytes(step),
                                                      step.length);
        return done && done->status == UrbStatus::stall;
    }

    // Where an arriving command word stands in the script, from the last one on.
    void follow_script(const Bytes &out)
    {
        const std::vector<ScriptStep> &script = capture_script();
        for (size_t i = next_step_; i < script.size(); ++i)
            if (script[i].kind == ScriptStep::Kind::command && command_bytes(script[i]) == out) {
                next_step_ = i + 1;
                return;
            }
    }

    void commands()
    {
        for (;;) {
            bool halted = false;
            {
                std::lock_guard<std::mutex> guard(mutex_);
                if (next_command_stalls()) {
                    const ScriptStep &step = capture_script()[next_step_];
                    model_.submit(COMMAND_ENDPOINT, command_bytes(step), step.length);
                    ++next_step_;
                    halted = true;
                }
            }
            if (halted) {
                if (ioctl(fd_, USB_RAW_IOCTL_EP_SET_HALT, command_ep_) < 0)
                    fail("USB_RAW_IOCTL_EP_SET_HALT");
                say("halt 0x%02x\n", COMMAND_ENDPOINT);
            }
            EpIo<COMMAND_BUFFER_SIZE> read;
            read.io().ep = static_cast<uint16_t>(command_ep_);
            read.io().length = COMMAND_BUFFER_SIZE;
            int got = ioctl(fd_, USB_RAW_IOCTL_EP_READ, read.bytes);
            if (got < 0)
                fail("command read");
            Bytes out(read.data(), read.data() + got);
            std::lock_guard<std::mutex> guard(mutex_);
            if (halted) {
                // Only the host's clear-halt lets an OUT through again.
                model_.clear_halt(COMMAND_ENDPOINT);
                say("halt 0x%02x cleared by the host\n", COMMAND_ENDPOINT);
            }
            follow_script(out);
            std::optional<Completion> done =
                model_.submit(COMMAND_ENDPOINT, out, static_cast<uint32_t>(out.size()));
            say("command %s: %s\n", hex(out).c_str(),
                done ? status_name(done->status) : "never answered");
            if (done && done->status == UrbStatus::ok) {
                ++commands_taken_;
                replies_wanted_.notify_one();
            }
        }
    }

    void replies()
    {
        for (;;) {
            std::optional<Completion> done;
            {
                std::unique_lock<std::mutex> guard(mutex_);
                replies_wanted_.wait(guard, [this] { return commands_taken_ > replies_sent_; });
                ++replies_sent_;
                done = model_.submit(REPLY_ENDPOINT, {}, MAX_REPLY_LENGTH);
            }
            if (!done || done->status != UrbStatus::ok)
                continue;  // the module never answers this one
            write(reply_ep_, done->in_data, false, "reply");
        }
    }

    void frames()
    {
        for (;;) {
            std::optional<Completion> done;
            {
                std::lock_guard<std::mutex> guard(mutex_);
                done = model_.submit(FRAME_ENDPOINT, {}, WHOLE_COMPLETION);
                if (model_.unplugged())
                    unplug();
            }
            if (!done) {
                say("frames: no more\n");
                return;  // nothing more to send: the host's reads time out
            }
            if (done->status == UrbStatus::stall) {
                if (ioctl(fd_, USB_RAW_IOCTL_EP_SET_HALT, frame_ep_) < 0)
                    fail("USB_RAW_IOCTL_EP_SET_HALT");
                continue;
            }
            if (done->status != UrbStatus::ok) {
                say("frames: a gadget cannot make %s\n", status_name(done->status));
                continue;
            }
            write(frame_ep_, done->in_data, row_.zero_length_packets, "frame");
        }
    }

    void write(int endpoint, const Bytes &bytes, bool zero_length_packet, const char *what)
    {
        std::vector<uint8_t> buffer(sizeof(usb_raw_ep_io) + bytes.size());
        usb_raw_ep_io io{};
        io.ep = static_cast<uint16_t>(endpoint);
        io.flags = zero_length_packet ? USB_RAW_IO_FLAGS_ZERO : 0;
        io.length = static_cast<uint32_t>(bytes.size());
        std::memcpy(buffer.data(), &io, sizeof io);
        std::copy(bytes.begin(), bytes.end(), buffer.begin() + sizeof io);
        int sent = ioctl(fd_, USB_RAW_IOCTL_EP_WRITE, buffer.data());
        if (sent < 0)
            say("%s %zu: %s\n", what, bytes.size(), std::strerror(errno));
        else
            say("%s %zu: sent %d\n", what, bytes.size(), sent);
    }

    const real_stack::GuestRow &row_;
    ModuleModel model_;
    std::mutex mutex_;
    std::condition_variable replies_wanted_;
    uint64_t commands_taken_ = 0, replies_sent_ = 0;
    size_t next_step_ = 0;
    int fd_ = -1;
    bool configured_ = false;
    int frame_ep_ = -1, reply_ep_ = -1, command_ep_ = -1;
};

}  // namespace

int main(int argc, char **argv)
{
    const real_stack::GuestRow *row = argc == 2 ? real_stack::find_guest_row(argv[1]) : nullptr;
    if (!row) {
        std::fprintf(stderr, "usage: real_stack_gadget ROW (one of guest_rows.cpp's)\n");
        return 2;
    }
    Gadget gadget(*row);
    gadget.run();
}
