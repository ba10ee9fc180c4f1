/* Holds every packet an nftables `queue` rule hands to NFQUEUE for a fixed delay, then
 * lets it through unchanged: the kernel keeps the packet itself and this program only
 * delays its verdict, so addresses and ports stay what they were and ICE sees the real
 * ones. This kernel has no netem; this is the tests' way to add latency on a link.
 *
 *     nfq_delay -q QUEUE -d MILLISECONDS [-r MBIT_PER_S]
 *
 * The link it makes is a bottleneck of the given rate (default 100 Mbit/s, 0 for none)
 * followed by the delay: a packet leaves when the ones before it have been clocked out
 * at that rate, plus the delay. Without the rate a sender's window travelled as one
 * burst (what it sends back to back arrived back to back, was held, and was let go at
 * once), and on a 100 ms round trip the window a sender needs (about 800 KB for 8 MB/s)
 * is several times what a receiver's UDP buffer holds (Chromium's: 131,072 bytes, about
 * 56 packets of 1,200 bytes at their truesize): the phone's socket overflowed, and a link
 * meant to be lossless lost packets. A real path spreads a window out at its narrowest
 * link; the rate does that here. Packets queue here meanwhile, as at a router; the FIFO
 * holds 65,536 of them (no drops below that).
 *
 * Runs until SIGTERM or SIGINT. Due times never decrease, so packets leave in the order
 * they came: a FIFO of (packet id, due time), and one batch verdict per wake-up that
 * accepts every id up to the last one due (ids grow monotonically per queue). A packet
 * whose notice was lost to a full netlink buffer is let through with the next batch
 * instead of sitting in the kernel's queue for good. The wait is to the nanosecond
 * (ppoll) and the process asks for a real-time priority, so that releases come when due
 * on a busy machine too (it only sleeps or hands verdicts over; it cannot starve others).
 *
 * Prints "ready" on stdout once bound, so a caller can wait for it before queueing. */
#define _GNU_SOURCE /* ppoll */
#include <arpa/inet.h>
#include <errno.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sched.h>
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
static int64_t rate_bps; /* 0: no bottleneck */
static int64_t link_free_ns; /* when the bottleneck has clocked out what it holds */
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
    int64_t t = now_ns();
    if (rate_bps) {
        /* The packet's length from its IP header (only the headers are copied up). */
        unsigned char *p;
        int n = nfq_get_payload(nfa, &p);
        int64_t len = 1200;
        if (n >= 4 && (p[0] >> 4) == 4)
            len = p[2] << 8 | p[3];
        else if (n >= 6 && (p[0] >> 4) == 6)
            len = 40 + (p[4] << 8 | p[5]);
        if (link_free_ns < t) link_free_ns = t;
        link_free_ns += len * 8 * 1000000000 / rate_bps;
        t = link_free_ns;
    }
    fifo.id[fifo.tail % RING] = id;
    fifo.due[fifo.tail % RING] = t + delay_ns;
    fifo.tail++;
    return 0;
}

/* Accepts every packet now due; returns nanoseconds until the next is due, or -1. */
static int64_t release_due(struct nfq_q_handle *qh) {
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
    return left > 0 ? left : 0;
}

int main(int argc, char **argv) {
    int queue = 0, opt;
    long ms = -1;
    long mbit = 100;
    while ((opt = getopt(argc, argv, "q:d:r:")) != -1) {
        if (opt == 'q')
            queue = atoi(optarg);
        else if (opt == 'd')
            ms = strtol(optarg, NULL, 10);
        else if (opt == 'r')
            mbit = strtol(optarg, NULL, 10);
        else
            ms = -2;
    }
    if (ms < 0 || mbit < 0) {
        fprintf(stderr, "usage: %s -q QUEUE -d MILLISECONDS [-r MBIT_PER_S]\n", argv[0]);
        return 2;
    }
    delay_ns = ms * 1000000;
    rate_bps = (int64_t)mbit * 1000000;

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
    /* The verdict alone is sent back: only the IP header's length field is read. */
    if (nfq_set_mode(qh, NFQNL_COPY_PACKET, 8) < 0 || nfq_set_queue_maxlen(qh, RING) < 0) {
        perror("nfq_set_mode");
        return 1;
    }
    nfnl_rcvbufsiz(nfq_nfnlh(h), 8 * 1024 * 1024);
    int fd = nfq_fd(h);
    int on = 1;
    setsockopt(fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &on, sizeof on);

    struct sched_param sp = {.sched_priority = 10};
    if (sched_setscheduler(0, SCHED_FIFO, &sp) != 0)
        perror("nfq_delay: no real-time priority, releases may come late under load");

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);
    printf("ready\n");
    fflush(stdout);

    char buf[65536];
    int64_t wait_ns = -1;
    while (!stop) {
        struct pollfd p = {.fd = fd, .events = POLLIN};
        if (wait_ns < 0) wait_ns = 1000000000;
        struct timespec ts = {.tv_sec = wait_ns / 1000000000, .tv_nsec = wait_ns % 1000000000};
        int r = ppoll(&p, 1, &ts, NULL);
        if (r < 0 && errno != EINTR) break;
        if (r > 0) {
            /* Drain what is waiting before releasing, so one wake-up serves many. */
            for (;;) {
                ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n < 0) break;
                nfq_handle_packet(h, buf, (int)n);
            }
        }
        wait_ns = release_due(qh);
    }
    /* Whatever is still held goes through rather than being dropped by the unbind. */
    if (fifo.head != fifo.tail) nfq_set_verdict_batch(qh, fifo.id[(fifo.tail - 1) % RING], NF_ACCEPT);
    nfq_destroy_queue(qh);
    nfq_close(h);
    return 0;
}
