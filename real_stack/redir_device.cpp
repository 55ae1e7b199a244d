// The camera module as a USB device behind one of QEMU's emulated host
// controllers: the rows of guest_rows.h played by the emulated module's
// ModuleModel through QEMU's usb-redir device, which speaks the usbredir
// protocol over a socket to this program (the protocol's "usb-host" side,
// through libusbredirparser).  The guest's own xhci_hcd, ehci_hcd or uhci_hcd
// then carries every transfer.  The model decides what the module does; this
// file is only the adapter to usbredir, and holds what usbredir needs that
// the model does not say:
//
// - the hello and its capabilities: QEMU attaches a device to its xhci only
//   with 64-bit ids, 32-bit bulk lengths and the endpoints' packet sizes, and
//   with the 32-bit lengths an ehci read comes whole, not in 16 KiB pieces;
// - connecting, with the speed, the interface and the endpoints, all read
//   from the model's descriptors for that speed;
// - the model's outcomes as usbredir statuses;
// - a read the model has nothing for is held until it has (a reply, once its
//   command is taken) or until the host cancels it; a cancel is answered as
//   cancelled, or with the data when the model answers only after the host
//   gave up (QEMU then drops it: it is lost);
// - a completion longer than the read: the read gets the whole packets that
//   fit, and where its length is no multiple of the packet size, the packet
//   that would cross it is babble, as a controller reports it;
// - a completion that fills its last packet ends a read shorter than the
//   completion only with a zero-length packet; a row without them has the
//   next completion join the read.
//
// Each driver retry of a failed transaction reaches this program as a new
// transfer and takes the model's next entry.  QEMU answers SET_ADDRESS itself;
// the endpoint reset after a stall never comes here.
//
// Which row to play comes from the guest, not from the traffic: a line
// "plug ROW" or "unplug ROW" on the guest's second serial port.  Plugging
// connects the module anew with a fresh model; an unplug in the row itself
// disconnects it at once.
//
// Usage: real_stack_redir_device SPEED REDIR_SOCKET ROWS_SOCKET OUT_DIR
//   SPEED         high or full
//   REDIR_SOCKET  listened on; QEMU's usb-redir chardev connects to it
//   ROWS_SOCKET   listened on; QEMU's second serial port connects to it
//   OUT_DIR       each row's log goes to OUT_DIR/ROW/device.log
#include "guest_rows.h"
#include "usb_recording.h"

#include <usbredirparser.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace emulated_module;

namespace {

constexpr const char *VERSION = "usb_grab4 real-stack module";
constexpr uint8_t CONTROL_ENDPOINT_IN = 0x80;
constexpr uint8_t DESCRIPTOR_TYPE_INTERFACE = 4;
constexpr uint8_t DESCRIPTOR_TYPE_ENDPOINT = 5;
constexpr uint8_t REQUEST_GET_STATUS = 0x00;
constexpr uint8_t REQUEST_TYPE_ENDPOINT_OUT = 0x02;
// usbredir's endpoint index: IN endpoints from 16 on.
constexpr int endpoint_index(uint8_t address) { return ((address & 0x80) >> 3) | (address & 0x0F); }

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "redir_device: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

int listen_on(const char *path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        fail("socket");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        fail(path);
    }
    std::strcpy(address.sun_path, path);
    unlink(path);
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) < 0 || listen(fd, 1) < 0)
        fail(path);
    return fd;
}

int accept_one(int listener)
{
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0)
        fail("accept");
    close(listener);
    return fd;
}

uint8_t redir_status(UrbStatus status)
{
    switch (status) {
    case UrbStatus::ok: return usb_redir_success;
    case UrbStatus::stall: return usb_redir_stall;
    case UrbStatus::overflow: return usb_redir_babble;
    case UrbStatus::cancelled: return usb_redir_cancelled;
    case UrbStatus::io_error:
    case UrbStatus::no_device: return usb_redir_ioerror;
    }
    return usb_redir_ioerror;
}

// A transfer the module has not answered yet.
struct Held {
    uint64_t id = 0;
    uint8_t endpoint = 0;
    uint32_t length = 0;
    Bytes out;
    std::optional<Completion> after_give_up;  // answered only once the host cancels
    int64_t since_us = 0;
};

class RedirDevice {
public:
    RedirDevice(BusSpeed speed, int redir_fd, const std::string &out_dir)
        : speed_(speed), fd_(redir_fd), out_dir_(out_dir)
    {
        parser_ = usbredirparser_create();
        if (!parser_)
            fail("usbredirparser_create");
        parser_->priv = this;
        parser_->log_func = [](void *, int level, const char *message) {
            if (level <= usbredirparser_warning)
                std::fprintf(stderr, "usbredirparser: %s\n", message);
        };
        parser_->read_func = [](void *priv, uint8_t *data, int count) {
            return static_cast<RedirDevice *>(priv)->read_some(data, count);
        };
        parser_->write_func = [](void *priv, uint8_t *data, int count) {
            return static_cast<RedirDevice *>(priv)->write_some(data, count);
        };
        parser_->hello_func = [](void *priv, usb_redir_hello_header *hello) {
            static_cast<RedirDevice *>(priv)->hello(hello);
        };
        parser_->reset_func = [](void *priv) { static_cast<RedirDevice *>(priv)->say("reset\n"); };
        parser_->set_configuration_func = [](void *priv, uint64_t id,
                                             usb_redir_set_configuration_header *header) {
            static_cast<RedirDevice *>(priv)->set_configuration(id, header->configuration);
        };
        parser_->get_configuration_func = [](void *priv, uint64_t id) {
            auto *self = static_cast<RedirDevice *>(priv);
            self->configuration_status(id, self->configuration_);
        };
        parser_->set_alt_setting_func = [](void *priv, uint64_t id,
                                           usb_redir_set_alt_setting_header *header) {
            static_cast<RedirDevice *>(priv)->alt_setting_status(id, header->interface,
                                                                 header->alt);
        };
        parser_->get_alt_setting_func = [](void *priv, uint64_t id,
                                           usb_redir_get_alt_setting_header *header) {
            static_cast<RedirDevice *>(priv)->alt_setting_status(id, header->interface, 0);
        };
        parser_->cancel_data_packet_func = [](void *priv, uint64_t id) {
            static_cast<RedirDevice *>(priv)->cancel(id);
        };
        parser_->control_packet_func = [](void *priv, uint64_t id,
                                          usb_redir_control_packet_header *header, uint8_t *data,
                                          int data_len) {
            auto *self = static_cast<RedirDevice *>(priv);
            self->control(id, *header);
            usbredirparser_free_packet_data(self->parser_, data);
            (void)data_len;
        };
        parser_->bulk_packet_func = [](void *priv, uint64_t id,
                                       usb_redir_bulk_packet_header *header, uint8_t *data,
                                       int data_len) {
            auto *self = static_cast<RedirDevice *>(priv);
            self->bulk(id, *header, Bytes(data, data + (data ? data_len : 0)));
            usbredirparser_free_packet_data(self->parser_, data);
        };
        uint32_t caps[USB_REDIR_CAPS_SIZE] = {};
        for (int cap : {usb_redir_cap_connect_device_version, usb_redir_cap_ep_info_max_packet_size,
                        usb_redir_cap_64bits_ids, usb_redir_cap_32bits_bulk_length})
            usbredirparser_caps_set_cap(caps, cap);
        usbredirparser_init(parser_, VERSION, caps, USB_REDIR_CAPS_SIZE,
                            usbredirparser_fl_usb_host);
    }

    int fd() const { return fd_; }
    bool wants_to_write() { return usbredirparser_has_data_to_write(parser_) != 0; }
    void do_read()
    {
        if (usbredirparser_do_read(parser_) == usbredirparser_read_io_error)
            closed_ = true;
    }
    void do_write() { usbredirparser_do_write(parser_); }
    bool closed() const { return closed_; }

    // A line from the guest: "plug ROW" or "unplug ROW".
    void guest_says(const std::string &line)
    {
        std::fprintf(stderr, "redir_device: guest: %s\n", line.c_str());
        if (line.rfind("plug ", 0) == 0)
            plug(line.substr(5));
        else if (line.rfind("unplug ", 0) == 0)
            unplug("the guest ended the row", true);
    }

private:
    int read_some(uint8_t *data, int count)
    {
        ssize_t got = read(fd_, data, static_cast<size_t>(count));
        if (got > 0)
            return static_cast<int>(got);
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            return 0;
        return -1;  // QEMU went away
    }

    int write_some(uint8_t *data, int count)
    {
        ssize_t sent = write(fd_, data, static_cast<size_t>(count));
        if (sent >= 0)
            return static_cast<int>(sent);
        return errno == EAGAIN || errno == EINTR ? 0 : -1;
    }

    void say(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        if (!log_)
            return;
        std::fprintf(log_, "%9.3f ms ", (monotonic_us() - plugged_us_) / 1000.0);
        va_list args;
        va_start(args, format);
        std::vfprintf(log_, format, args);
        va_end(args);
        std::fflush(log_);
    }

    void hello(usb_redir_hello_header *hello)
    {
        std::fprintf(stderr, "redir_device: QEMU says hello: %s\n", hello->version);
        hello_ = true;
        if (!waiting_row_.empty())
            plug(waiting_row_);
    }

    void plug(const std::string &name)
    {
        if (!hello_) {
            waiting_row_ = name;  // connected once QEMU's hello is in
            return;
        }
        waiting_row_.clear();
        unplug("a new row", true);
        row_ = real_stack::find_guest_row(name);
        std::string dir = out_dir_ + "/" + name;
        mkdir(dir.c_str(), 0755);
        log_ = std::fopen((dir + "/device.log").c_str(), "w");
        plugged_us_ = monotonic_us();
        if (!row_) {
            say("no row %s\n", name.c_str());
            return;
        }
        model_ = std::make_unique<ModuleModel>(row_->module);
        held_.clear();
        configuration_ = 0;

        // Interface and endpoints, as the first configuration declares them.
        usb_redir_interface_info_header interfaces{};
        usb_redir_ep_info_header endpoints{};
        std::memset(endpoints.type, usb_redir_type_invalid, sizeof endpoints.type);
        endpoints.type[0] = endpoints.type[endpoint_index(CONTROL_ENDPOINT_IN)] =
            usb_redir_type_control;
        const uint8_t control_packet_size = device_descriptor(MODULE_VID, MODULE_PID)[7];
        endpoints.max_packet_size[0] = control_packet_size;
        endpoints.max_packet_size[endpoint_index(CONTROL_ENDPOINT_IN)] = control_packet_size;
        Bytes config = configuration_descriptor(1, speed_);
        uint8_t interface = 0;
        for (size_t at = 0; at + 2 <= config.size() && config[at] >= 2; at += config[at]) {
            const uint8_t *d = &config[at];
            if (d[1] == DESCRIPTOR_TYPE_INTERFACE && at + 9 <= config.size()) {
                interface = d[2];
                uint32_t n = interfaces.interface_count++;
                interfaces.interface[n] = d[2];
                interfaces.interface_class[n] = d[5];
                interfaces.interface_subclass[n] = d[6];
                interfaces.interface_protocol[n] = d[7];
            } else if (d[1] == DESCRIPTOR_TYPE_ENDPOINT && at + 7 <= config.size()) {
                int i = endpoint_index(d[2]);
                endpoints.type[i] = d[3] & 0x03;
                endpoints.interval[i] = d[6];
                endpoints.interface[i] = interface;
                endpoints.max_packet_size[i] = static_cast<uint16_t>(d[4] | d[5] << 8);
                packet_size_[i] = endpoints.max_packet_size[i];
            }
        }
        usbredirparser_send_interface_info(parser_, &interfaces);
        usbredirparser_send_ep_info(parser_, &endpoints);

        Bytes device = device_descriptor(MODULE_VID, MODULE_PID);
        usb_redir_device_connect_header connect{};
        connect.speed = speed_ == BusSpeed::high ? usb_redir_speed_high : usb_redir_speed_full;
        connect.device_class = device[4];
        connect.device_subclass = device[5];
        connect.device_protocol = device[6];
        connect.vendor_id = static_cast<uint16_t>(device[8] | device[9] << 8);
        connect.product_id = static_cast<uint16_t>(device[10] | device[11] << 8);
        connect.device_version_bcd = static_cast<uint16_t>(device[12] | device[13] << 8);
        usbredirparser_send_device_connect(parser_, &connect);
        connected_ = true;
        say("plugged in: row %s, %s speed\n", name.c_str(),
            speed_ == BusSpeed::high ? "high" : "full");
    }

    // Takes the module off the bus; the row's log ends with the row.
    void unplug(const char *why, bool row_ended)
    {
        if (connected_) {
            usbredirparser_send_device_disconnect(parser_);
            connected_ = false;
            say("unplugged: %s\n", why);
        }
        held_.clear();
        if (log_ && row_ended) {
            std::fclose(log_);
            log_ = nullptr;
        }
    }

    void set_configuration(uint64_t id, uint8_t value)
    {
        say("set_configuration %u\n", value);
        configuration_ = value;
        configuration_status(id, value);
    }

    void configuration_status(uint64_t id, uint8_t value)
    {
        usb_redir_configuration_status_header status{};
        status.status = usb_redir_success;
        status.configuration = value;
        usbredirparser_send_configuration_status(parser_, id, &status);
    }

    void alt_setting_status(uint64_t id, uint8_t interface, uint8_t alt)
    {
        usb_redir_alt_setting_status_header status{};
        status.status = alt == 0 ? usb_redir_success : usb_redir_stall;
        status.interface = interface;
        status.alt = 0;
        usbredirparser_send_alt_setting_status(parser_, id, &status);
    }

    void control(uint64_t id, usb_redir_control_packet_header request)
    {
        Bytes answer;
        bool stall = false;
        if (request.requesttype == CONTROL_ENDPOINT_IN &&
            request.request == REQUEST_GET_DESCRIPTOR) {
            uint8_t type = static_cast<uint8_t>(request.value >> 8);
            uint8_t index = static_cast<uint8_t>(request.value);
            if (type == DESCRIPTOR_DEVICE)
                answer = device_descriptor(MODULE_VID, MODULE_PID);
            else if (type == DESCRIPTOR_CONFIGURATION && index < CONFIGURATION_COUNT)
                answer = configuration_descriptor(static_cast<uint8_t>(index + 1), speed_);
            else
                stall = true;  // no strings, no device qualifier, no BOS
            say("get_descriptor type %u index %u length %u: %s\n", type, index, request.length,
                stall ? "stall" : "answered");
        } else if (request.requesttype == REQUEST_TYPE_ENDPOINT_OUT &&
                   request.request == REQUEST_CLEAR_FEATURE &&
                   request.value == FEATURE_ENDPOINT_HALT) {
            uint8_t endpoint = static_cast<uint8_t>(request.index);
            say("clear_halt 0x%02x\n", endpoint);
            model_->clear_halt(endpoint);
        } else if ((request.requesttype & CONTROL_ENDPOINT_IN) &&
                   request.request == REQUEST_GET_STATUS) {
            answer = {0x00, 0x00};
        } else {
            say("control type 0x%02x request 0x%02x value 0x%04x index 0x%04x: stall\n",
                request.requesttype, request.request, request.value, request.index);
            stall = true;
        }
        if (answer.size() > request.length)
            answer.resize(request.length);
        usb_redir_control_packet_header reply = request;
        reply.status = stall ? usb_redir_stall : usb_redir_success;
        reply.length = static_cast<uint16_t>(answer.size());
        usbredirparser_send_control_packet(parser_, id, &reply, answer.data(),
                                           static_cast<int>(answer.size()));
    }

    void answer(uint64_t id, uint8_t endpoint, UrbStatus status, const Bytes &in,
                uint32_t out_length)
    {
        usb_redir_bulk_packet_header header{};
        header.endpoint = endpoint;
        header.status = redir_status(status);
        uint32_t length = (endpoint & 0x80) ? static_cast<uint32_t>(in.size()) : out_length;
        header.length = static_cast<uint16_t>(length);
        header.length_high = static_cast<uint16_t>(length >> 16);
        usbredirparser_send_bulk_packet(parser_, id, &header,
                                        const_cast<uint8_t *>(in.data()),
                                        static_cast<int>(in.size()));
    }

    void bulk(uint64_t id, const usb_redir_bulk_packet_header &header, Bytes out)
    {
        Held transfer;
        transfer.id = id;
        transfer.endpoint = header.endpoint;
        transfer.length = static_cast<uint32_t>(header.length | header.length_high << 16);
        transfer.out = std::move(out);
        transfer.since_us = monotonic_us();
        if (!connected_ || !model_) {
            answer(id, transfer.endpoint, UrbStatus::io_error, {}, 0);
            return;
        }
        if (transfer.endpoint == FRAME_ENDPOINT)
            return frame_read(transfer);
        if (transfer.endpoint == COMMAND_ENDPOINT)
            say("command %s\n", hex(transfer.out).c_str());
        if (!try_answer(transfer))
            held_.push_back(transfer);
        if (transfer.endpoint == COMMAND_ENDPOINT)
            answer_held_replies();
    }

    // Answers a command or reply transfer if the model has its completion now.
    bool try_answer(const Held &transfer)
    {
        std::optional<Completion> done = model_->submit(transfer.endpoint, transfer.out,
                                                        transfer.length);
        if (!done) {
            say("0x%02x %u: held\n", transfer.endpoint, transfer.length);
            return false;
        }
        say("0x%02x %u: %s %u\n", transfer.endpoint, transfer.length, status_name(done->status),
            done->actual_length);
        answer(transfer.id, transfer.endpoint, done->status, done->in_data, done->actual_length);
        return true;
    }

    void answer_held_replies()
    {
        for (size_t i = 0; i < held_.size();) {
            if (held_[i].endpoint == REPLY_ENDPOINT && try_answer(held_[i]))
                held_.erase(held_.begin() + static_cast<long>(i));
            else
                ++i;
        }
    }

    void frame_read(Held &transfer)
    {
        const uint32_t packet = packet_size_[endpoint_index(FRAME_ENDPOINT)];
        // A read that takes whole packets only keeps the rest of a longer
        // completion in the model; any other read asks for all there is, and
        // a longer completion babbles.
        const bool whole_packets = transfer.length % packet == 0;
        std::optional<Completion> done =
            model_->submit(FRAME_ENDPOINT, {}, whole_packets ? transfer.length : UINT32_MAX);
        if (model_->unplugged()) {
            say("0x81 %u: the module is pulled out\n", transfer.length);
            unplug("the module is pulled out", false);
            return;
        }
        if (!done) {
            transfer.after_give_up = model_->answer_after_give_up();
            say("0x81 %u: held%s\n", transfer.length,
                transfer.after_give_up ? " (answered once the host gives up)" : "");
            held_.push_back(transfer);
            return;
        }
        Completion completion = *done;
        // Without zero-length packets, a completion that fills its last packet
        // does not end a longer read: what the module sends next joins it.
        while (!row_->zero_length_packets && completion.status == UrbStatus::ok &&
               !completion.in_data.empty() && completion.in_data.size() % packet == 0 &&
               completion.in_data.size() < transfer.length) {
            uint32_t rest = transfer.length - static_cast<uint32_t>(completion.in_data.size());
            std::optional<Completion> more =
                model_->submit(FRAME_ENDPOINT, {}, rest % packet == 0 ? rest : UINT32_MAX);
            if (!more || more->status != UrbStatus::ok)
                break;  // the stream's end; a later error is not seen here
            completion.in_data.insert(completion.in_data.end(), more->in_data.begin(),
                                      more->in_data.end());
        }
        if (completion.in_data.size() > transfer.length) {
            size_t fits = transfer.length / packet * packet;
            say("0x81 %u: %zu bytes sent, babble after %zu\n", transfer.length,
                completion.in_data.size(), fits);
            completion.in_data.resize(fits);
            completion.status = UrbStatus::overflow;
        }
        completion.actual_length = static_cast<uint32_t>(completion.in_data.size());
        say("0x81 %u: %s %u\n", transfer.length, status_name(completion.status),
            completion.actual_length);
        answer(transfer.id, FRAME_ENDPOINT, completion.status, completion.in_data, 0);
    }

    void cancel(uint64_t id)
    {
        for (size_t i = 0; i < held_.size(); ++i) {
            if (held_[i].id != id)
                continue;
            Held transfer = held_[i];
            held_.erase(held_.begin() + static_cast<long>(i));
            double after_ms = (monotonic_us() - transfer.since_us) / 1000.0;
            if (transfer.after_give_up) {
                say("0x%02x %u: cancelled after %.1f ms; answered with %u bytes, too late\n",
                    transfer.endpoint, transfer.length, after_ms,
                    transfer.after_give_up->actual_length);
                answer(id, transfer.endpoint, transfer.after_give_up->status,
                       transfer.after_give_up->in_data, 0);
            } else {
                say("0x%02x %u: cancelled after %.1f ms\n", transfer.endpoint, transfer.length,
                    after_ms);
                answer(id, transfer.endpoint, UrbStatus::cancelled, {}, 0);
            }
            return;
        }
        say("cancel of a transfer already answered\n");
    }

    BusSpeed speed_;
    int fd_;
    std::string out_dir_;
    usbredirparser *parser_ = nullptr;
    bool hello_ = false, connected_ = false, closed_ = false;
    std::string waiting_row_;
    const real_stack::GuestRow *row_ = nullptr;
    std::unique_ptr<ModuleModel> model_;
    std::vector<Held> held_;
    uint16_t packet_size_[32] = {};
    uint8_t configuration_ = 0;
    FILE *log_ = nullptr;
    int64_t plugged_us_ = 0;
};

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 5 || (std::strcmp(argv[1], "high") != 0 && std::strcmp(argv[1], "full") != 0)) {
        std::fprintf(stderr,
                     "usage: real_stack_redir_device high|full REDIR_SOCKET ROWS_SOCKET OUT_DIR\n");
        return 2;
    }
    BusSpeed speed = std::strcmp(argv[1], "high") == 0 ? BusSpeed::high : BusSpeed::full;
    int redir_listener = listen_on(argv[2]);
    int rows_listener = listen_on(argv[3]);
    std::fprintf(stderr, "redir_device: listening\n");
    int redir = accept_one(redir_listener);
    int rows = accept_one(rows_listener);
    fcntl(redir, F_SETFL, O_NONBLOCK);
    RedirDevice device(speed, redir, argv[4]);

    std::string line;
    for (;;) {
        short redir_events = static_cast<short>(POLLIN | (device.wants_to_write() ? POLLOUT : 0));
        pollfd fds[2] = {{redir, redir_events, 0}, {rows, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            fail("poll");
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR))
            device.do_read();
        if (device.closed())
            break;
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            char buffer[256];
            ssize_t got = read(rows, buffer, sizeof buffer);
            if (got <= 0)
                break;  // the guest is gone
            for (ssize_t i = 0; i < got; ++i) {
                if (buffer[i] == '\n') {
                    device.guest_says(line);
                    line.clear();
                } else if (buffer[i] != '\r') {
                    line += buffer[i];
                }
            }
        }
        device.do_write();
    }
    std::fprintf(stderr, "redir_device: QEMU closed the connection\n");
    return 0;
}
