"""Measuring the agent's memory in either build."""
import os


def measured_env():
    """The agent's environment for memory measurements. The sanitizer build
    holds freed memory in a quarantine (256 MiB) to catch late uses; churned
    buffers fill it with memory that says nothing of what the agent holds."""
    options = os.environ.get("ASAN_OPTIONS", "")
    quarantine = "quarantine_size_mb=0:thread_local_quarantine_size_kb=0"
    return {"ASAN_OPTIONS": (options + ":" if options else "") + quarantine}


def rss_bytes(pid):
    """The process's resident memory, in bytes."""
    with open(f"/proc/{pid}/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGESIZE")


def sanitized(pid):
    """Whether the process runs the sanitizer build."""
    with open(f"/proc/{pid}/maps") as f:
        return "libasan" in f.read()
