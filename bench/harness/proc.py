"""A process's CPU, memory and wakeups, from /proc."""
import os
import time

TICKS = os.sysconf("SC_CLK_TCK")


def proc_cpu(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def status_kib(pid, field="VmHWM"):
    """A memory figure of /proc/PID/status in KiB (VmHWM: peak RSS)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def context_switches(pid):
    """Voluntary and involuntary context switches of all of a process's threads."""
    total = 0
    task = f"/proc/{pid}/task"
    for t in os.listdir(task):
        try:
            with open(f"{task}/{t}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except OSError:
            pass  # a thread that ended meanwhile
    return total


def cpu_over(pid, seconds):
    """The process's CPU over the next `seconds`, in % of a core."""
    cpu0, t0 = proc_cpu(pid), time.monotonic()
    time.sleep(seconds)
    return (proc_cpu(pid) - cpu0) / (time.monotonic() - t0) * 100
