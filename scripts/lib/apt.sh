# apt-get for the scripts, waiting for the package locks instead of failing at once.
# Sourced by scripts/setup, scripts/build-windows and scripts/lib/deps.sh; every apt-get
# they make goes through apt_get.
#
# On a fresh Debian, unattended upgrades usually hold the locks in the first minutes:
# apt-get then fails at once ("Could not get lock /var/lib/dpkg/lock-frontend").
# DPkg::Lock::Timeout makes installing wait for dpkg's locks; apt-get update takes the
# package lists' lock (/var/lib/apt/lists/lock), for which apt 2.6 does not wait, so a
# call that failed on a lock is tried again until the same time is up.
#
# LOXEN_APT_LOCK_TIMEOUT: how long to wait, in seconds (default 900); LOXEN_APT_RETRY_PAUSE:
# the pause between tries (default 5).

apt_lock_timeout=${LOXEN_APT_LOCK_TIMEOUT:-900}
# Seconds between tries of a call that failed on a lock.
apt_retry_pause=${LOXEN_APT_RETRY_PAUSE:-5}
# The messages go to the stderr the script was started with, also from a call whose own
# output goes to a log file.
[[ -n ${apt_say_fd:-} ]] || exec {apt_say_fd}>&2

# apt_get ARGS...: apt-get ARGS, non-interactive, its stdout as the caller sends it.
apt_get() {
    local deadline=$((SECONDS + apt_lock_timeout)) err rc waited=0
    printf '[apt] apt-get %s (waits up to %s s if another apt holds the package lock)\n' \
        "$*" "$apt_lock_timeout" >&"$apt_say_fd"
    err=$(mktemp /tmp/loxen-apt.XXXXXX)
    while :; do
        if DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout="$apt_lock_timeout" \
            "$@" 2>"$err"; then
            rc=0
        else
            rc=$?
        fi
        if ((rc != 0)) && grep -qE 'Could not get lock|Unable to lock' "$err" &&
            ((SECONDS < deadline)); then
            if ((!waited)); then
                printf '[apt] %s; waiting for it\n' "$(grep -m1 -E 'Could not get lock' "$err")" >&"$apt_say_fd"
                waited=1
            fi
            sleep "$apt_retry_pause"
            continue
        fi
        ((waited)) && printf '[apt] waited %s s for the lock\n' "$((SECONDS - deadline + apt_lock_timeout))" >&"$apt_say_fd"
        cat "$err" >&2
        rm -f "$err"
        return $rc
    done
}
