/* Tries usrsctp settings on a built bridge without rebuilding it: preloaded into the
 * bridge (LD_PRELOAD), it applies the settings named in LX_SCTP_TUNE just before the
 * bridge's first SCTP socket is made, after the bridge's own configuration, so they
 * take precedence.
 *
 *     cc -O2 -shared -fPIC -o sctp_tune.so bench/sctp_tune.c -ldl
 *     LD_PRELOAD=$PWD/sctp_tune.so \
 *       LX_SCTP_TUNE="sctp_rto_min_default=100,sctp_default_cc_module=2" build/loxen-rtc-bridge
 *
 * Each NAME=VALUE calls usrsctp_sysctl_set_NAME(VALUE). Two names are the socket's own:
 * "sack_delay" and "sack_freq" replace the bridge's SCTP_DELAYED_SACK values. A bench
 * tool only (bench/hostile_bench.py --bridge NAME=PATH:TUNE); nothing ships with it.
 *
 * With LX_SCTP_STATS=PATH it also writes usrsctp's process-wide counters to PATH every
 * 100 ms (one line, replaced whole): "t3=N rtx=N fastrtx=N data=N sacks=N", the T3
 * (retransmission timer) expiries on DATA, DATA chunks sent again (all, and by fast
 * retransmission), DATA chunks sent and SACK chunks received. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <usrsctp.h>

static long sack_delay = -1, sack_freq = -1;

static void *write_stats(void *arg) {
    const char *path = arg;
    void (*get)(struct sctpstat *) =
        (void (*)(struct sctpstat *))dlsym(RTLD_DEFAULT, "usrsctp_get_stat");
    if (!get) return NULL;
    char tmp[4096];
    snprintf(tmp, sizeof tmp, "%s.tmp", path);
    for (;;) {
        struct sctpstat st;
        memset(&st, 0, sizeof st);
        get(&st);
        FILE *f = fopen(tmp, "w");
        if (f) {
            fprintf(f, "t3=%u rtx=%u fastrtx=%u data=%u sacks=%u\n", st.sctps_timodata,
                    st.sctps_sendretransdata, st.sctps_sendfastretrans, st.sctps_senddata,
                    st.sctps_recvsacks);
            fclose(f);
            rename(tmp, path);
        }
        struct timespec pause = {0, 100 * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
    return NULL;
}

static void apply(void) {
    const char *stats = getenv("LX_SCTP_STATS");
    if (stats && *stats) {
        pthread_t t;
        if (pthread_create(&t, NULL, write_stats, (void *)stats) == 0) pthread_detach(t);
    }
    const char *spec = getenv("LX_SCTP_TUNE");
    if (!spec) return;
    char *copy = strdup(spec), *save = NULL;
    for (char *item = strtok_r(copy, ",", &save); item; item = strtok_r(NULL, ",", &save)) {
        char *eq = strchr(item, '=');
        if (!eq) continue;
        *eq = 0;
        long value = strtol(eq + 1, NULL, 0);
        if (!strcmp(item, "sack_delay")) {
            sack_delay = value;
            continue;
        }
        if (!strcmp(item, "sack_freq")) {
            sack_freq = value;
            continue;
        }
        char name[128];
        snprintf(name, sizeof name, "usrsctp_sysctl_set_%s", item);
        int (*set)(uint32_t) = (int (*)(uint32_t))dlsym(RTLD_DEFAULT, name);
        if (!set || set((uint32_t)value) != 0)
            fprintf(stderr, "sctp_tune: %s=%ld refused\n", item, value);
        else
            fprintf(stderr, "sctp_tune: %s=%ld\n", item, value);
    }
    free(copy);
}

struct socket *usrsctp_socket(int domain, int type, int protocol,
                              int (*receive_cb)(struct socket *, union sctp_sockstore, void *,
                                                size_t, struct sctp_rcvinfo, int, void *),
                              int (*send_cb)(struct socket *, uint32_t, void *),
                              uint32_t sb_threshold, void *ulp_info) {
    static int once;
    if (!once) {
        once = 1;
        apply();
    }
    struct socket *(*real)(int, int, int, void *, void *, uint32_t, void *) =
        (struct socket * (*)(int, int, int, void *, void *, uint32_t, void *))
            dlsym(RTLD_NEXT, "usrsctp_socket");
    return real(domain, type, protocol, (void *)receive_cb, (void *)send_cb, sb_threshold,
                ulp_info);
}

int usrsctp_setsockopt(struct socket *so, int level, int name, const void *value,
                       socklen_t len) {
    int (*real)(struct socket *, int, int, const void *, socklen_t) =
        (int (*)(struct socket *, int, int, const void *, socklen_t))dlsym(
            RTLD_NEXT, "usrsctp_setsockopt");
    if (level == IPPROTO_SCTP && name == SCTP_DELAYED_SACK && len == sizeof(struct sctp_sack_info)) {
        struct sctp_sack_info s = *(const struct sctp_sack_info *)value;
        if (sack_delay >= 0) s.sack_delay = (uint32_t)sack_delay;
        if (sack_freq >= 0) s.sack_freq = (uint32_t)sack_freq;
        return real(so, level, name, &s, len);
    }
    return real(so, level, name, value, len);
}
