"""A cluster of lyrhost processes, one per network namespace: the hosts'
lifecycle (start, wait, kill, stop), built on its namespaces and links,
with its faults and its controller as parts of their own."""

import os
import signal
import subprocess
import tempfile

from common import PORT, wait_for
from controller import Controller
from faults import Faults
from links import Links, Topology
from namespaces import Namespaces


class Cluster:
    def __init__(self, bindir, workroot, n, topology="mesh", heartbeat=(10, 3), nodes=512, extra_args=()):
        if n < 1 or n > 250:
            raise ValueError("from 1 to 250 hosts")
        self.bindir, self.n, self.hb = bindir, n, heartbeat
        self.topology = Topology(topology, n)
        self.nodes, self.extra = nodes, list(extra_args)
        self.tag = "lyrc-%d-%d" % (os.getpid(), Cluster.serial)
        Cluster.serial += 1
        self.dir = tempfile.mkdtemp(prefix=self.tag + "-", dir=workroot)
        self.hosts = []
        self.namespaces = Namespaces()
        self.links = Links(self.namespaces, self.tag)
        self.faults = Faults(self.namespaces, self.links.hub, self.hosts, self.dir)
        self.ctl = Controller(bindir, self.links.ctl, self.hosts)
        with open(os.path.join(self.dir, "pw"), "w") as f:
            os.fchmod(f.fileno(), 0o600)
            f.write(os.urandom(8).hex() + "\n")
        Cluster.live.append(self)

    serial = 0
    live = []

    def build(self):
        def host_dir(i):
            d = os.path.join(self.dir, "h%d" % i)
            os.makedirs(d)
            return d
        self.hosts.extend(self.links.build(self.n, host_dir))

    def start_host(self, i, connect=None, extra=()):
        self.launch_host(i, connect, extra)
        self.wait_banner(i)

    def launch_host(self, i, connect=None, extra=()):
        h = self.hosts[i]
        connect = self.topology.targets_of(i) if connect is None else connect
        cmd = ["ip", "netns", "exec", h.ns, os.path.join(self.bindir, "lyrhost"), "--port", str(PORT),
               "--telnet-port", "2500", "--agent", "--watch", "--heartbeat", "%d,%d" % self.hb,
               "--nodes", str(self.nodes), "--password-file", os.path.join(self.dir, "pw")]
        for j in connect:
            cmd += ["--connect", self.hosts[j].ep]
        cmd += self.extra + list(extra)
        log = open(h.log, "a")
        h.offset = log.tell()
        # ip netns exec runs lyrhost in its own process: the pid is lyrhost's.
        h.proc = subprocess.Popen(cmd, cwd=h.dir, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        log.close()

    def wait_banner(self, i):
        h = self.hosts[i]
        if not wait_for(lambda: any("lyrhost: running" in ln for ln in h.lines()) or not h.alive(), 60):
            raise RuntimeError("host %d did not start" % i)
        if not h.alive():
            raise RuntimeError("host %d ended at once: see %s" % (i, h.log))

    def start_all(self):
        for i in range(self.n):
            self.start_host(i)

    def linked(self, i):
        h = self.hosts[i]
        want = {self.hosts[j].ip for j in self.topology.neighbours(i)}
        return want <= h.peers_up()

    def wait_linked(self, hosts=None, deadline=60):
        hosts = range(self.n) if hosts is None else hosts
        return wait_for(lambda: all(self.linked(i) for i in hosts), deadline, 0.2)

    def kill(self, i, sig=signal.SIGKILL):
        h = self.hosts[i]
        if h.alive():
            h.proc.send_signal(sig)
            if sig in (signal.SIGKILL, signal.SIGTERM):
                try:
                    h.proc.wait(20)
                except subprocess.TimeoutExpired:
                    h.proc.kill()
                    h.proc.wait()

    def stop(self, i):
        self.hosts[i].proc.send_signal(signal.SIGSTOP)

    def teardown(self):
        for h in self.hosts:
            if h.proc is not None and h.proc.poll() is None:
                h.proc.kill()
                try:
                    h.proc.wait(10)
                except subprocess.TimeoutExpired:
                    pass
        self.faults.undo_delays()
        self.namespaces.remove_all()
        if self in Cluster.live:
            Cluster.live.remove(self)


def teardown_all(*_):
    for c in list(Cluster.live):
        c.teardown()
