/* Holds every packet an nftables `queue` rule hands to NFQUEUE for a fixed delay, then
 * lets it through unchanged: the kernel keeps the packet itself and this program only
 * delays its verdict, so addresses and ports stay what they were and ICE sees the real
 * ones. This kernel has no netem; this is the tests' way to add latency on a link.
 *
 *     nfq_delay -q QUEUE -d MILLISECONDS
 *
 * Runs until SIGTERM or SIGINT. The delay is the same for every packet, so packets leave
 * in the order they came: a FIFO of (packet id, due time), and one batch verdict per
 * wake-up that accepts every id up to the last one due (ids grow monotonically per
 * queue). A packet whose notice was lost to a full netlink buffer is let through with
 * the next batch instead of sitting in the kernel's queue for good.
 *
 * Prints "ready" on stdout once bound, so a caller can wait for it before queueing. */
#include <arpa/inet.h>
#include <errno.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <linux/netlink.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define RING 65536 /* packets held at once: 50 ms at 1.3 Mpackets/s */

static struct {
    uint32_t id[RING];
    int64_t due[RING];
    unsigned head, tail; /* tail - head entries, indices mod RING */
} fifo;

static int64_t delay_ns;
static volatile sig_atomic_t stop;

static int64_t now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static void on_signal(int sig) {
    (void)sig;
    stop = 1;
}

static int on_packet(struct nfq_q_handle *qh, struct nfgenmsg *msg, struct nfq_data *nfa,
                     void *data) {
    (void)msg;
    (void)data;
    struct nfqnl_msg_packet_hdr *ph = nfq_get_msg_packet_hdr(nfa);
    if (!ph) return 0;
    uint32_t id = ntohl(ph->packet_id);
    if (fifo.tail - fifo.head == RING) /* full: no room to hold it, let it go now */
        return nfq_set_verdict(qh, id, NF_ACCEPT, 0, NULL);
    fifo.id[fifo.tail % RING] = id;
    fifo.due[fifo.tail % RING] = now_ns() + delay_ns;
    fifo.tail++;
    return 0;
}

/* Accepts every packet now due; returns milliseconds until the next is due, or -1. */
static int release_due(struct nfq_q_handle *qh) {
    int64_t t = now_ns();
    uint32_t last = 0;
    int any = 0;
    while (fifo.head != fifo.tail && fifo.due[fifo.head % RING] <= t) {
        last = fifo.id[fifo.head % RING];
        fifo.head++;
        any = 1;
    }
    if (any) nfq_set_verdict_batch(qh, last, NF_ACCEPT);
    if (fifo.head == fifo.tail) return -1;
    int64_t left = fifo.due[fifo.head % RING] - t;
    return (int)((left + 999999) / 1000000);
}

int main(int argc, char **argv) {
    int queue = 0, opt;
    long ms = -1;
    while ((opt = getopt(argc, argv, "q:d:")) != -1) {
        if (opt == 'q')
            queue = atoi(optarg);
        else if (opt == 'd')
            ms = strtol(optarg, NULL, 10);
        else
            ms = -2;
    }
    if (ms < 0) {
        fprintf(stderr, "usage: %s -q QUEUE -d MILLISECONDS\n", argv[0]);
        return 2;
    }
    delay_ns = ms * 1000000;

    struct nfq_handle *h = nfq_open();
    if (!h) {
        perror("nfq_open");
        return 1;
    }
    struct nfq_q_handle *qh = nfq_create_queue(h, (uint16_t)queue, &on_packet, NULL);
    if (!qh) {
        perror("nfq_create_queue");
        return 1;
    }
    /* The verdict alone is sent back, so the packet's bytes need not come up at all. */
    if (nfq_set_mode(qh, NFQNL_COPY_META, 0) < 0 || nfq_set_queue_maxlen(qh, RING) < 0) {
        perror("nfq_set_mode");
        return 1;
    }
    nfnl_rcvbufsiz(nfq_nfnlh(h), 8 * 1024 * 1024);
    int fd = nfq_fd(h);
    int on = 1;
    setsockopt(fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &on, sizeof on);

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);
    printf("ready\n");
    fflush(stdout);

    char buf[65536];
    int wait_ms = -1;
    while (!stop) {
        struct pollfd p = {.fd = fd, .events = POLLIN};
        int r = poll(&p, 1, wait_ms < 0 ? 1000 : wait_ms);
        if (r < 0 && errno != EINTR) break;
        if (r > 0) {
            /* Drain what is waiting before releasing, so one wake-up serves many. */
            for (;;) {
                ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n < 0) break;
                nfq_handle_packet(h, buf, (int)n);
            }
        }
        wait_ms = release_due(qh);
    }
    /* Whatever is still held goes through rather than being dropped by the unbind. */
    if (fifo.head != fifo.tail) nfq_set_verdict_batch(qh, fifo.id[(fifo.tail - 1) % RING], NF_ACCEPT);
    nfq_destroy_queue(qh);
    nfq_close(h);
    return 0;
}
