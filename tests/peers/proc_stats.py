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
