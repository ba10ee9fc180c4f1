"""What /proc says about the bridge's process: threads, descriptors, memory. Shared by the
endurance test and the soak benchmark, which both watch these for growth over time."""
import os
import pathlib

# The handler pool starts workers on demand (when every worker is busy, as happens on a
# loaded machine) up to a bound, and keeps them: counted apart from the other threads.
POOL_THREAD_NAME = "rtc-handlers"


def sample(pid):
    """Threads (the handler pool's apart), open descriptors and resident kilobytes."""
    status = pathlib.Path(f"/proc/{pid}/status").read_text()
    fields = dict(line.split(":", 1) for line in status.splitlines() if ":" in line)
    names = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            names.append(pathlib.Path(f"/proc/{pid}/task/{tid}/comm").read_text().strip())
        except OSError:  # a thread that ended since the listing
            pass
    pool = names.count(POOL_THREAD_NAME)
    return {
        "rss_kb": int(fields["VmRSS"].split()[0]),
        "threads": len(names) - pool,
        "pool": pool,
        "fds": len(os.listdir(f"/proc/{pid}/fd")),
    }


def udp_socket_rows(pid):
    """The rows of the socket table (/proc/<pid>/net/udp and udp6, which list every UDP
    socket of the process's network namespace) that are `pid`'s own sockets, found by
    inode; each row split into its columns. Empty for a process that has gone."""
    inodes = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                link = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if link.startswith("socket:["):
                inodes.add(link[8:-1])
    except OSError:
        return []
    rows = []
    for table in ("udp", "udp6"):
        try:
            with open(f"/proc/{pid}/net/{table}") as f:
                next(f)
                rows += [cols for cols in (line.split() for line in f)
                         if len(cols) >= 13 and cols[9] in inodes]
        except OSError:
            pass
    return rows
