/*
 * Emulates the module's USB bus for a tool under test using umockdev: each scenario device becomes
 * a usbfs node whose ioctls are answered by a DeviceModel, and every operation is written to a
 * WireLog. The EmulatedBus constructor builds the testbed and its devices, run() launches the tool
 * with umockdev's preload library (plus the deny-open library when a node must fail to open)
 * pointed at the testbed, and operations() and write_capture() turn the log into a time-stamped
 * recording. An URB the model answers at once goes straight onto the reapable queue; one it leaves
 * waits in `flying` until the host discards it. A FIFO in place of each node tells poll() when an
 * URB can be reaped.
 */
#include "emulated_bus.h"

#include <umockdev.h>

#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// Read by run() to copy the runner's environment into the child's.
extern char **environ;

#ifndef UMOCKDEV_PRELOAD_LIBRARY
// Both paths can be set at build time; run() puts DENY_OPEN_LIBRARY in front of the preload
// library only when some node is denied.
#define UMOCKDEV_PRELOAD_LIBRARY "libumockdev-preload.so.0"
#endif
#ifndef DENY_OPEN_LIBRARY
#define DENY_OPEN_LIBRARY ""
#endif

namespace emulated_module {

namespace {

// The FIFO's requested size and the chunk update_readiness writes and reads.
constexpr int PIPE_CAPACITY = 4096;
// Stamped on every recorded operation; matches the "001" in the node paths below.
constexpr uint16_t EMULATED_BUS_NUMBER = 1;

int64_t wall_clock_us()
{
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    // Used only once, to compute the wall clock's lead over the monotonic clock at plug-in.
    return int64_t{now.tv_sec} * 1000000 + now.tv_nsec / 1000;
}

// Device descriptor and every configuration (values 1 and up), each with
// interface 0 and the module's three bulk endpoints.
Bytes descriptors(uint16_t vid, uint16_t pid)
{
    Bytes bytes = device_descriptor(vid, pid);
    // The counter starts at 1 because configuration values begin at 1.
    for (uint8_t configuration = 1; configuration <= CONFIGURATION_COUNT; ++configuration) {
        Bytes config = configuration_descriptor(configuration);
        bytes.insert(bytes.end(), config.begin(), config.end());
    }
    return bytes;
}

// One URB between its submission and the host reaping it.
struct Urb {
    // Taken from next_urb_id, starting at 1; pairs the logged submit with its completion.
    uint64_t id = 0;
    // Where the URB sits in the tool's memory; DISCARDURB names the URB by this address.
    gulong client_addr = 0;
    UMockdevIoctlData *urb = nullptr;     // the client's struct usbdevfs_urb
    UMockdevIoctlData *buffer = nullptr;  // its data buffer, as far as it is used
    // The host's buffer_length; no more bytes than this are ever copied back.
    uint32_t length = 0;
    // Kept until the host reaps the URB, because that is when the completion is logged.
    Completion completion;
};

}  // namespace

// One device node, served from umockdev's worker thread.
struct Device {
    WireLog *wire = nullptr;
    // The device's position in the scenario; it tags wire events and indexes `devices` in
    // operations().
    int index = 0;
    std::string devnode;
    std::unique_ptr<DeviceModel> model;
    UMockdevIoctlBase *handler = nullptr;
    int readiness_fd = -1;  // the node is a FIFO: kept full unless an URB is reapable
    uint64_t next_urb_id = 1;
    // URBs the model left unanswered, waiting for the host to discard them.
    std::vector<Urb> flying;
    // Handed out in the order they finished.
    std::deque<Urb> reapable;

    // Equals the node's device number, so it is 2 or more.
    uint16_t address = 0;  // on bus 1
    Bytes device_descriptor;

    Device(WireLog *log, int i, std::string node, std::unique_ptr<DeviceModel> device_model)
        : wire(log), index(i), devnode(std::move(node)), model(std::move(device_model))
    {
    }

    void record(WireOp op, uint8_t endpoint = 0, int value = 0)
    {
        WireEvent event;
        event.device = index;
        event.op = op;
        event.endpoint = endpoint;
        event.value = value;
        wire->record(std::move(event));
    }

    // libusb waits in poll() for the node to become writable, which is how
    // usbfs says that an URB can be reaped.
    void update_readiness()
    {
        char scratch[PIPE_CAPACITY];
        if (reapable.empty()) {
            std::memset(scratch, 0, sizeof scratch);
            // A full pipe is not writable, so poll() reports nothing; the non-blocking write fails
            // once the pipe is full, which ends the loop.
            while (write(readiness_fd, scratch, sizeof scratch) > 0) {
            }
        } else {
            // Draining makes the pipe writable, which libusb takes as an URB ready to reap.
            while (read(readiness_fd, scratch, sizeof scratch) > 0) {
            }
        }
    }

    // Only the bytes delivered are fetched from and written back to the
    // host's buffer: a frame read asks for 70000 bytes and gets far fewer.
    void finish(Urb urb, const Completion &completion)
    {
        auto *header = reinterpret_cast<usbdevfs_urb *>(urb.urb->data);
        // Example: a frame read of 70000 bytes answered with 1234 resolves and copies just 1234
        // bytes.
        size_t size = std::min(completion.in_data.size(), static_cast<size_t>(urb.length));
        // OUT URBs already had their buffer resolved at submit; IN URBs get theirs here, only when
        // there are bytes to deliver.
        if (size > 0 && urb.buffer == nullptr)
            urb.buffer = umockdev_ioctl_data_resolve(urb.urb, offsetof(usbdevfs_urb, buffer),
                                                     size, nullptr);
        header->status = linux_urb_status(completion.status);
        header->actual_length = static_cast<int>(completion.actual_length);
        if (size > 0 && urb.buffer != nullptr) {
            std::memcpy(urb.buffer->data, completion.in_data.data(), size);
            // When bytes are copied, the count actually copied replaces the model's actual_length.
            header->actual_length = static_cast<int>(size);
        }
        urb.completion = completion;
        // The copy still holds the reference taken in submit until it is reaped.
        reapable.push_back(urb);
        update_readiness();
    }

    bool submit(UMockdevIoctlClient *client, UMockdevIoctlData *arg)
    {
        // Refused at submission, and nothing reaches the wire log.
        if (model->unplugged()) {
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            return true;
        }
        // Stamped before the buffers are resolved, so the log shows when the host asked.
        int64_t submitted_us = monotonic_us();
        Urb urb;
        urb.urb = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
        if (urb.urb == nullptr)
            return false;
        // Keeps the URB's data alive after this ioctl returns; released in reap, or in the
        // destructor for an URB never reaped.
        g_object_ref(urb.urb);
        auto *header = reinterpret_cast<usbdevfs_urb *>(urb.urb->data);
        uint32_t length = static_cast<uint32_t>(header->buffer_length);
        uint8_t endpoint = header->endpoint;
        urb.length = length;
        urb.client_addr = urb.urb->client_addr;
        urb.id = next_urb_id++;

        Bytes out;
        // Only OUT endpoints (bit 0x80 clear) with a buffer have data to fetch from the host.
        if (!(endpoint & 0x80) && length > 0) {
            urb.buffer = umockdev_ioctl_data_resolve(urb.urb, offsetof(usbdevfs_urb, buffer),
                                                     length, nullptr);
            if (urb.buffer != nullptr)
                out.assign(urb.buffer->data, urb.buffer->data + length);
        }
        wire->record_submit(index, urb.id, endpoint, length, out, submitted_us);

        // No completion means the model will not answer; the URB then stays in flight until the
        // host's time-out discards it.
        std::optional<Completion> completion = model->submit(endpoint, out, length);
        if (completion)
            finish(urb, *completion);
        else
            flying.push_back(urb);
        // Once accepted, the submit ioctl itself succeeds; the outcome comes back through reap.
        umockdev_ioctl_client_complete(client, 0, 0);
        return true;
    }

    bool reap(UMockdevIoctlClient *client, UMockdevIoctlData *arg)
    {
        if (reapable.empty()) {
            umockdev_ioctl_client_complete(client, -1, EAGAIN);
            return true;
        }
        Urb urb = reapable.front();
        reapable.pop_front();
        // The host's pointer-sized out argument; the client's own URB address is written back into
        // it.
        UMockdevIoctlData *slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void *), nullptr);
        if (slot == nullptr)
            return false;
        umockdev_ioctl_data_set_ptr(slot, 0, urb.urb);
        g_object_unref(urb.urb);
        // Logged as the host takes it: that is when the tool can go on.
        wire->record_completion(index, urb.id, urb.completion);
        // If that was the last reapable URB, the pipe is filled again so poll() stops waking
        // libusb.
        update_readiness();
        umockdev_ioctl_client_complete(client, 0, 0);
        return true;
    }

    // The host gave up on an URB (its time-out fired): it comes back cancelled.
    bool discard(UMockdevIoctlClient *client, UMockdevIoctlData *arg)
    {
        // Only URBs still in flight can match; one already finished and waiting to be reaped gets
        // EINVAL.
        gulong addr = *reinterpret_cast<gulong *>(arg->data);
        for (auto it = flying.begin(); it != flying.end(); ++it) {
            if (it->client_addr != addr)
                continue;
            Urb urb = *it;
            flying.erase(it);
            finish(urb, Completion{UrbStatus::cancelled, 0, {}});
            umockdev_ioctl_client_complete(client, 0, 0);
            return true;
        }
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return true;
    }

    // SETCONFIGURATION, CLAIMINTERFACE, RELEASEINTERFACE, CLEAR_HALT: one
    // unsigned int passed by pointer.
    bool simple(UMockdevIoctlClient *client, UMockdevIoctlData *arg, WireOp op)
    {
        UMockdevIoctlData *value = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned), nullptr);
        if (value == nullptr)
            return false;
        unsigned number = *reinterpret_cast<unsigned *>(value->data);
        bool present = !model->unplugged();
        // For a halt clearing the model alone decides whether the device answers, and the event
        // carries that status and the time it was asked.
        if (op == WireOp::clear_halt) {
            int64_t asked_us = monotonic_us();
            present = model->clear_halt(static_cast<uint8_t>(number));
            WireEvent event;
            event.at_us = asked_us;
            event.device = index;
            event.op = op;
            event.endpoint = static_cast<uint8_t>(number);
            event.status = present ? UrbStatus::ok : UrbStatus::no_device;
            wire->record(std::move(event));
        } else {
            record(op, 0, static_cast<int>(number));
        }
        if (present)
            umockdev_ioctl_client_complete(client, 0, 0);
        else
            umockdev_ioctl_client_complete(client, -1, ENODEV);
        return true;
    }

    bool capabilities(UMockdevIoctlClient *client, UMockdevIoctlData *arg)
    {
        UMockdevIoctlData *caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), nullptr);
        if (caps == nullptr)
            return false;
        // Scatter-gather lets libusb submit each transfer as a single URB.
        *reinterpret_cast<uint32_t *>(caps->data) = USBDEVFS_CAP_BULK_SCATTER_GATHER |
                                                    USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                                    USBDEVFS_CAP_ZERO_PACKET;
        umockdev_ioctl_client_complete(client, 0, 0);
        return true;
    }

    bool handle(UMockdevIoctlClient *client)
    {
        UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
        switch (umockdev_ioctl_client_get_request(client)) {
        case USBDEVFS_GET_CAPABILITIES: return capabilities(client, arg);
        // SETCONFIGURATION, CLAIMINTERFACE, RELEASEINTERFACE and CLEAR_HALT are all passed to
        // simple().
        case USBDEVFS_SETCONFIGURATION: return simple(client, arg, WireOp::set_configuration);
        case USBDEVFS_CLAIMINTERFACE: return simple(client, arg, WireOp::claim_interface);
        case USBDEVFS_RELEASEINTERFACE: return simple(client, arg, WireOp::release_interface);
        case USBDEVFS_CLEAR_HALT: return simple(client, arg, WireOp::clear_halt);
        case USBDEVFS_SUBMITURB: return submit(client, arg);
        case USBDEVFS_REAPURBNDELAY: return reap(client, arg);
        case USBDEVFS_DISCARDURB: return discard(client, arg);
        // Any other request fails with ENOTTY after a note on standard error naming the node.
        default:
            std::fprintf(stderr, "emulated module: unexpected ioctl 0x%lx on %s\n",
                         umockdev_ioctl_client_get_request(client), devnode.c_str());
            umockdev_ioctl_client_complete(client, -1, ENOTTY);
            return true;
        }
    }
};

namespace {

gboolean on_ioctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer device)
{
    // `device` is the Device that add_device registered with this handler.
    return static_cast<Device *>(device)->handle(client) ? TRUE : FALSE;
}

void on_connected(UMockdevIoctlBase *, UMockdevIoctlClient *, gpointer device)
{
    // Each client connecting to the node is logged as one open.
    static_cast<Device *>(device)->record(WireOp::open);
}

}  // namespace

struct EmulatedBus::Impl {
    // Declared before `devices`, so it is destroyed after them; each Device keeps a pointer to it.
    WireLog wire;
    UMockdevTestbed *testbed = nullptr;
    std::string root;
    std::vector<std::unique_ptr<Device>> devices;
    std::string denied_nodes;  // colon-separated, for deny_open
    // When the devices appeared, and the wall clock's lead on the monotonic
    // one then, to stamp a capture file.
    int64_t plugged_in_us = 0;
    int64_t wall_clock_lead_us = 0;

    void add_device(int index, int count, const BusDevice &spec);
};

// libusb lists devices in reverse order of their sysfs names, so the first
// device of the scenario gets the highest port number.
void EmulatedBus::Impl::add_device(int index, int count, const BusDevice &spec)
{
    // Example with three devices: index 0 gets port 3 and node 001/004, index 2 gets port 1 and
    // node 001/002.
    int port = count - index;
    int devnum = port + 1;
    char node[64];
    std::snprintf(node, sizeof node, "/dev/bus/usb/001/%03d", devnum);
    auto device = std::make_unique<Device>(&wire, index, node, make_device_model(spec));
    device->address = static_cast<uint16_t>(devnum);
    device->device_descriptor = device_descriptor(spec.vid, spec.pid);

    device->handler = umockdev_ioctl_base_new();
    // The raw pointer stays valid after the unique_ptr is moved into `devices`, since the Device
    // itself does not move.
    g_signal_connect(device->handler, "handle-ioctl", G_CALLBACK(on_ioctl), device.get());
    g_signal_connect(device->handler, "client-connected", G_CALLBACK(on_connected), device.get());
    GError *error = nullptr;
    // The handler goes first, so the node is served from the moment it exists.
    if (!umockdev_testbed_attach_ioctl(testbed, node, device->handler, &error))
        throw std::runtime_error(std::string("umockdev attach_ioctl: ") + error->message);

    char record[2048];
    // A umockdev device record: P is the sysfs path, N the node, E the uevent properties, A the
    // attributes, H a binary attribute written as hex; the escaped "\\n" ends each attribute value
    // with a newline.
    std::snprintf(record, sizeof record,
                  "P: /devices/pci0000:00/0000:00:14.0/usb1/1-%d\n"
                  "N: bus/usb/001/%03d\n"
                  "E: SUBSYSTEM=usb\n"
                  "E: DEVTYPE=usb_device\n"
                  "E: DEVNAME=%s\n"
                  "E: BUSNUM=001\n"
                  "E: DEVNUM=%03d\n"
                  "A: busnum=1\\n\n"
                  "A: devnum=%d\\n\n"
                  "A: speed=480\\n\n"
                  "A: bConfigurationValue=1\\n\n"
                  "A: bNumConfigurations=2\\n\n"
                  "A: idVendor=%04x\\n\n"
                  "A: idProduct=%04x\\n\n"
                  "H: descriptors=%s\n",
                  port, devnum, node, devnum, devnum, spec.vid, spec.pid,
                  hex(descriptors(spec.vid, spec.pid)).c_str());
    if (!umockdev_testbed_add_from_string(testbed, record, &error))
        throw std::runtime_error(std::string("umockdev add device: ") + error->message);

    // umockdev leaves a plain file as the node, which poll() always reports
    // ready; a FIFO gives libusb a real signal for reapable URBs.
    std::string path = root + node;
    unlink(path.c_str());
    if (mkfifo(path.c_str(), 0600) != 0)
        throw std::runtime_error("mkfifo " + path + ": " + std::strerror(errno));
    // Opened read-write so the open neither blocks waiting for a peer nor leaves the FIFO without
    // one; non-blocking so the fill and drain loops end.
    device->readiness_fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (device->readiness_fd < 0)
        throw std::runtime_error("open " + path + ": " + std::strerror(errno));
    fcntl(device->readiness_fd, F_SETPIPE_SZ, PIPE_CAPACITY);
    // Nothing is reapable yet, so the pipe starts full.
    device->update_readiness();

    if (!spec.openable)
        denied_nodes += (denied_nodes.empty() ? "" : ":") + std::string(node);
    devices.push_back(std::move(device));
}

EmulatedBus::EmulatedBus(const Scenario &scenario) : impl_(std::make_unique<Impl>())
{
    // Both clocks are read together, so adding the lead converts a monotonic stamp to wall-clock
    // time.
    impl_->plugged_in_us = monotonic_us();
    impl_->wall_clock_lead_us = wall_clock_us() - impl_->plugged_in_us;
    impl_->testbed = umockdev_testbed_new();
    // The string is allocated for the caller, hence the copy and g_free.
    gchar *root = umockdev_testbed_get_root_dir(impl_->testbed);
    impl_->root = root;
    g_free(root);
    int count = static_cast<int>(scenario.devices.size());
    for (int i = 0; i < count; ++i)
        impl_->add_device(i, count, scenario.devices[i]);
}

EmulatedBus::~EmulatedBus()
{
    for (auto &device : impl_->devices) {
        // Detached first, so that no ioctl reaches a device while it is being torn down.
        umockdev_testbed_detach_ioctl(impl_->testbed, device->devnode.c_str(), nullptr);
        g_object_unref(device->handler);
        if (device->readiness_fd >= 0)
            close(device->readiness_fd);
        // Drops the references taken in submit for URBs never reaped.
        for (Urb &urb : device->flying)
            g_object_unref(urb.urb);
        for (Urb &urb : device->reapable)
            g_object_unref(urb.urb);

    }
    g_object_unref(impl_->testbed);
}

const WireLog &EmulatedBus::wire() const
{
    return impl_->wire;
}

std::vector<UsbOperation> EmulatedBus::operations() const
{
    std::vector<UsbOperation> all;
    auto on_device = [&](UsbOperation operation, int device, int64_t submitted_us,
                         int64_t completed_us) {
        operation.bus = EMULATED_BUS_NUMBER;
        operation.address = impl_->devices[static_cast<size_t>(device)]->address;
        operation.submitted_us = submitted_us + impl_->wall_clock_lead_us;
        operation.completed_us = completed_us + impl_->wall_clock_lead_us;
        all.push_back(std::move(operation));
    };
    // Every device gets one descriptor read, stamped at plug-in time.
    for (const auto &device : impl_->devices)
        on_device(device_descriptor_operation(device->device_descriptor), device->index,
                  impl_->plugged_in_us, impl_->plugged_in_us);
    // Opening, claiming and releasing interfaces are not written to the recording.
    for (const WireEvent &event : impl_->wire.events()) {
        if (event.op == WireOp::set_configuration)
            on_device(set_configuration_operation(static_cast<uint8_t>(event.value)),
                      event.device, event.at_us, event.at_us);
        else if (event.op == WireOp::clear_halt && event.status == UrbStatus::ok)
            // A device that is gone puts nothing on the bus for it.
            on_device(clear_halt_operation(event.endpoint), event.device, event.at_us,
                      event.at_us);
    }
    for (const Transfer &transfer : impl_->wire.transfers()) {
        UsbOperation bulk;
        bulk.endpoint = transfer.endpoint;
        bulk.requested = transfer.requested;
        bulk.out = transfer.out;
        bulk.completed = transfer.completed;
        bulk.status = transfer.status;
        bulk.actual_length = transfer.actual_length;
        bulk.in = transfer.in;
        on_device(std::move(bulk), transfer.device, transfer.submitted_us, transfer.completed_us);
    }
    // Stable sort keeps the order of equal stamps, so the descriptor reads stay ahead of anything
    // else at the same time.
    std::stable_sort(all.begin(), all.end(), [](const UsbOperation &a, const UsbOperation &b) {
        return a.submitted_us < b.submitted_us;
    });
    for (size_t i = 0; i < all.size(); ++i)
        all[i].id = i + 1;
    return all;
}

bool EmulatedBus::write_capture(const std::string &path, std::string &error) const
{
    return write_recording(path, RecordingFormat::usbmon_mmapped, operations(), error);
}

std::string EmulatedBus::unavailable_reason()
{
    std::string preload = UMOCKDEV_PRELOAD_LIBRARY;
    // An empty result means the bus can be used.
    if (preload.empty() || access(preload.c_str(), R_OK) != 0)
        return "umockdev's preload library is not installed (" + preload + ")";
    return "";
}

namespace {

void split_lines(ToolRun &run, size_t &consumed)
{
    size_t newline;
    // `consumed` marks the first byte not yet split; a trailing line without a newline waits for
    // more output and never becomes a line if none comes.
    while ((newline = run.out.find('\n', consumed)) != std::string::npos) {
        // Each line is stamped when the runner first sees it.
        run.out_lines.push_back({monotonic_us(), run.out.substr(consumed, newline - consumed)});
        consumed = newline + 1;
    }
}

// Collects the child's standard output and error until both close or the
// time limit passes.
void collect_output(ToolRun &run, int out_fd, int err_fd, int64_t deadline_us)
{
    size_t consumed = 0;
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int open_count = 2;
    char chunk[4096];
    while (open_count > 0) {
        // Milliseconds left before the deadline; none left marks the run as timed out.
        int64_t left_ms = (deadline_us - monotonic_us()) / 1000;
        if (left_ms <= 0) {
            run.timed_out = true;
            return;
        }
        // A poll error other than an interruption ends the collection with whatever was read.
        if (poll(fds, 2, static_cast<int>(left_ms)) < 0 && errno != EINTR)
            return;
        for (pollfd &entry : fds) {
            if (entry.fd < 0 || entry.revents == 0)
                continue;
            ssize_t n = read(entry.fd, chunk, sizeof chunk);
            // End of file or a read error: that stream is no longer watched.
            if (n <= 0) {
                entry.fd = -1;
                --open_count;
                continue;
            }
            std::string &sink = entry.fd == out_fd ? run.out : run.err;
            sink.append(chunk, static_cast<size_t>(n));
            if (entry.fd == out_fd)
                split_lines(run, consumed);
        }
    }
}

}  // namespace

ToolRun EmulatedBus::run(const std::string &program, const std::string &working_dir,
                         const std::vector<std::string> &extra_environment, int limit_s)
{
    std::vector<std::string> environment;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        std::string setting = *entry;
        // Removes any existing settings, so the child sees only the testbed's preload and
        // directory.
        if (setting.rfind("LD_PRELOAD=", 0) != 0 && setting.rfind("UMOCKDEV_DIR=", 0) != 0)
            environment.push_back(setting);
    }
    std::string preload = UMOCKDEV_PRELOAD_LIBRARY;
    if (!impl_->denied_nodes.empty()) {
        // The deny-open library comes first, so its open() is found before umockdev's; its
        // RTLD_NEXT lookup then reaches umockdev's.
        preload = std::string(DENY_OPEN_LIBRARY) + ":" + preload;
        environment.push_back("EMULATED_MODULE_DENY_OPEN=" + impl_->denied_nodes);
    }
    environment.push_back("LD_PRELOAD=" + preload);
    environment.push_back("UMOCKDEV_DIR=" + impl_->root);
    for (const std::string &setting : extra_environment)
        environment.push_back(setting);
    std::vector<char *> envp;
    // Points into `environment`, which stays alive until execve.
    for (std::string &setting : environment)
        envp.push_back(&setting[0]);
    envp.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    // O_CLOEXEC closes the originals on exec; the dup2 copies onto standard output and error do
    // not inherit the flag and stay open.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    // Only async-signal-safe calls between fork and exec: the emulator's
    // worker thread is running.
    ToolRun run;
    // Taken before fork; the deadline is this plus limit_s seconds.
    run.started_us = monotonic_us();
    pid_t child = fork();
    if (child == 0) {
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        // The tool reads an empty standard input rather than the runner's.
        int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd >= 0)
            dup2(null_fd, STDIN_FILENO);
        // 126 for an unusable working directory and 127 for a failed exec show up in exit_status.
        if (chdir(working_dir.c_str()) != 0)
            _exit(126);
        char *argv[] = {const_cast<char *>(program.c_str()), nullptr};
        execve(program.c_str(), argv, envp.data());
        _exit(127);
    }
    // With the write ends closed here, the reads see end of file once the child exits.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (child < 0)
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));

    collect_output(run, out_pipe[0], err_pipe[0], run.started_us + int64_t{limit_s} * 1000000);
    // The child is killed only when time ran out; waitpid then reaps it either way.
    if (run.timed_out)
        kill(child, SIGKILL);
    close(out_pipe[0]);
    close(err_pipe[0]);
    int status = 0;
    waitpid(child, &status, 0);
    run.ended_us = monotonic_us();
    // A normal exit fills exit_status; death by a signal fills `signal` instead.
    if (WIFEXITED(status))
        run.exit_status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        run.signal = WTERMSIG(status);
    return run;
}

}  // namespace emulated_module
