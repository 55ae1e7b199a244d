/* Records every USB bus of the guest through libpcap's own usbmon capture
 * into a pcap file, until SIGTERM or SIGINT.
 *
 * Usage: usbmon_recorder INTERFACE OUT.pcap READY_FILE
 * INTERFACE is "usbmon0" (all buses) or "usbmonN"; READY_FILE is created once
 * the capture runs, so a caller knows nothing before it is lost. */
#include <pcap/pcap.h>

#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

/* A frame read of 70000 bytes and its 64-byte usbmon header fit whole. */
#define SNAPSHOT_LENGTH 262144
#define BUFFER_BYTES (32 * 1024 * 1024)

static volatile sig_atomic_t stopping;

static void stop(int signal_number)
{
    (void)signal_number;
    stopping = 1;
}

int main(int argc, char **argv)
{
    char error[PCAP_ERRBUF_SIZE];
    if (argc != 4) {
        fprintf(stderr, "usage: usbmon_recorder INTERFACE OUT.pcap READY_FILE\n");
        return 2;
    }
    pcap_t *capture = pcap_create(argv[1], error);
    if (!capture) {
        fprintf(stderr, "usbmon_recorder: %s\n", error);
        return 1;
    }
    pcap_set_snaplen(capture, SNAPSHOT_LENGTH);
    pcap_set_buffer_size(capture, BUFFER_BYTES);
    pcap_set_timeout(capture, 100);
    if (pcap_activate(capture) < 0) {
        fprintf(stderr, "usbmon_recorder: %s: %s\n", argv[1], pcap_geterr(capture));
        return 1;
    }
    pcap_dumper_t *out = pcap_dump_open(capture, argv[2]);
    if (!out) {
        fprintf(stderr, "usbmon_recorder: %s\n", pcap_geterr(capture));
        return 1;
    }
    struct sigaction on_stop = {0};
    on_stop.sa_handler = stop;
    sigaction(SIGTERM, &on_stop, NULL);
    sigaction(SIGINT, &on_stop, NULL);

    FILE *ready = fopen(argv[3], "w");
    if (ready)
        fclose(ready);
    /* libpcap's usbmon reader goes back to waiting when a signal interrupts
     * it, so the loop here waits itself, briefly, and looks at the flag. */
    int status = pcap_setnonblock(capture, 1, error);
    struct pollfd usbmon = {pcap_get_selectable_fd(capture), POLLIN, 0};
    while (status >= 0 && !stopping) {
        poll(&usbmon, 1, 100);
        status = pcap_dispatch(capture, -1, pcap_dump, (u_char *)out);
    }
    /* What the kernel still holds when asked to stop. */
    while (status >= 0 && (status = pcap_dispatch(capture, -1, pcap_dump, (u_char *)out)) > 0)
        continue;
    if (status == PCAP_ERROR)
        fprintf(stderr, "usbmon_recorder: %s\n", pcap_geterr(capture));
    pcap_dump_close(out);
    struct pcap_stat stats;
    if (pcap_stats(capture, &stats) == 0 && stats.ps_drop > 0) {
        fprintf(stderr, "usbmon_recorder: %u records dropped\n", stats.ps_drop);
        status = PCAP_ERROR;
    }
    pcap_close(capture);
    return status == PCAP_ERROR ? 1 : 0;
}
