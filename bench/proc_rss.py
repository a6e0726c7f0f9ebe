"""Resident memory of processes, as the benches measure a server's growth."""


def rss(pids):
    """The summed VmRSS of `pids` in bytes; a process that is gone counts 0."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1]) * 1024
        except FileNotFoundError:
            pass
    return total
