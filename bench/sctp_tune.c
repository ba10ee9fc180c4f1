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
 * tool only (bench/hostile_bench.py --bridge NAME=PATH:TUNE); nothing ships with it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <usrsctp.h>

static long sack_delay = -1, sack_freq = -1;

static void apply(void) {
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
