"""What every part of the cluster runs on: commands, waits, the addresses
and the watcher's lines, and whether network namespaces can be made here."""

import os
import re
import shutil
import subprocess
import time

SKIP = 77
PORT = 6000
CTL_IP = "10.77.255.1"
LINE_UP = re.compile(r"^lyrhost: node (\d+) up: ([\d.]+):(\d+) at (\d+)")
LINE_DOWN = re.compile(r"^lyrhost: node (\d+) down: ([\d.]+):(\d+) at (\d+), instance (\d+) told (\d+) time")


def now_ms():
    return int(time.time() * 1000)


def run(cmd, check=True, inp=None, timeout=120):
    r = subprocess.run(cmd, input=inp, capture_output=True, text=True, timeout=timeout)
    if check and r.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(cmd), (r.stderr or r.stdout).strip()))
    return r


def wait_for(cond, deadline_s, step=0.1):
    end = time.time() + deadline_s
    while time.time() < end:
        if cond():
            return True
        time.sleep(step)
    return cond()


class Refused(Exception):
    pass


def can_make_namespaces():
    """None when namespaces can be made, else the reason."""
    if os.geteuid() != 0:
        return "not root (network namespaces need root)"
    for tool in ("ip", "nft"):
        if shutil.which(tool) is None:
            return "%s is missing (scripts/deps.sh installs it)" % tool
    probe = "lyrc-probe-%d" % os.getpid()
    r = subprocess.run(["ip", "netns", "add", probe], capture_output=True, text=True)
    if r.returncode != 0:
        return "ip netns add failed: " + r.stderr.strip()
    subprocess.run(["ip", "netns", "del", probe], capture_output=True)
    return None


NFT_TABLE = """table inet lyrc {
  set part { type ipv4_addr; }
  chain lossout { }
  chain out { type filter hook output priority 0; ip daddr @part drop; oifname "eth0" jump lossout; }
  chain in { type filter hook input priority 0; ip saddr @part drop; }
}
"""
