"""Link faults of a running cluster, per host: a partition between two
groups and a share of lost packets (nftables in the hosts' namespaces), and
delay with jitter (the host's veth on a bridge of its own, vde_switch and
wirefilter between it and the common bridge)."""

import os
import re
import shutil
import signal
import subprocess

from common import run, wait_for


class Faults:
    def __init__(self, namespaces, hub, hosts, workdir):
        self.ns, self.hub, self.hosts, self.dir = namespaces, hub, hosts, workdir

    def _nft(self, i, text):
        self.ns.nft(self.hosts[i].ns, text)

    def partition(self, group_a, group_b):
        for mine, other in ((group_a, group_b), (group_b, group_a)):
            ips = ", ".join(self.hosts[j].ip for j in other)
            for i in mine:
                self._nft(i, "add element inet lyrc part { %s }\n" % ips)

    def heal(self, hosts=None):
        for i in range(len(self.hosts)) if hosts is None else hosts:
            self._nft(i, "flush set inet lyrc part\n")

    def loss(self, i, percent):
        rule = "flush chain inet lyrc lossout\n"
        if percent > 0:
            rule += "add rule inet lyrc lossout numgen random mod 1000 < %d counter drop\n" % round(percent * 10)
        self._nft(i, rule)

    def dropped(self, i):
        """Packets the loss rule of host i dropped."""
        r = run(["ip", "netns", "exec", self.hosts[i].ns, "nft", "list", "chain", "inet", "lyrc", "lossout"])
        m = re.search(r"counter packets (\d+)", r.stdout)
        return int(m.group(1)) if m else 0

    def delay(self, i, ms, jitter):
        if self.hosts[i].delayed:
            self.undelay(i)
        if shutil.which("vde_switch") is None or shutil.which("wirefilter") is None:
            raise RuntimeError("vde_switch and wirefilter are missing (scripts/deps.sh installs vde2)")
        d = os.path.join(self.dir, "vde%d" % i)
        os.makedirs(d, exist_ok=True)
        hub = self.hub
        self.ns.batch(hub, ["tuntap add dev ta%d mode tap" % i, "tuntap add dev tb%d mode tap" % i,
                          "link add bd%d type bridge" % i, "link set v%d nomaster" % i,
                          "link set v%d master bd%d" % (i, i), "link set ta%d master bd%d" % (i, i),
                          "link set tb%d master br0" % i, "link set bd%d up" % i, "link set ta%d up" % i,
                          "link set tb%d up" % i])
        sw = os.path.join(d, "sw")
        pid = os.path.join(d, "switch.pid")
        with open(os.path.join(d, "switch.log"), "w") as log:
            subprocess.run(["ip", "netns", "exec", hub, "vde_switch", "--daemon", "--hub", "--tap", "ta%d" % i,
                            "--sock", sw, "--pidfile", pid], stdin=subprocess.DEVNULL, stdout=log,
                           stderr=subprocess.STDOUT, check=True)
        wf = os.path.join(d, "wirefilter.pid")
        script = "echo $$ > %s; sleep infinity | wirefilter -v %s:tap://tb%d -d %d+%d" % (wf, sw, i, ms, jitter)
        with open(os.path.join(d, "wirefilter.log"), "w") as log:
            subprocess.run(["ip", "netns", "exec", hub, "setsid", "-f", "sh", "-c", script],
                           stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, check=True)
        wait_for(lambda: os.path.exists(wf) and os.path.getsize(wf) > 0, 5)
        self.hosts[i].delayed = True

    def undelay(self, i):
        d = os.path.join(self.dir, "vde%d" % i)
        for name, group in (("wirefilter.pid", True), ("switch.pid", False)):
            try:
                with open(os.path.join(d, name)) as f:
                    pid = int(f.read().strip())
                if group:
                    os.killpg(pid, signal.SIGTERM)
                else:
                    os.kill(pid, signal.SIGTERM)
            except (OSError, ValueError):
                pass
        self.ns.batch(self.hub, ["link del ta%d" % i, "link del tb%d" % i, "link del bd%d" % i,
                               "link set v%d master br0" % i])
        self.hosts[i].delayed = False

    def undo_delays(self):
        """Takes every delay away (at teardown); errors are left unsaid."""
        for i, h in enumerate(self.hosts):
            if h.delayed:
                try:
                    self.undelay(i)
                except Exception:
                    pass
