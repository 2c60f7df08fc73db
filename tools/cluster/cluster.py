#!/usr/bin/env python3
"""A cluster of lyrhost processes, one per network namespace, on one machine.

Every host lives in a namespace of its own (lyrc-<run>-h<i>, address
10.77.0.<i+1>/16 on eth0); the namespaces meet on one bridge that sits in a
namespace of its own too (lyrc-<run>-hub), and the controller (lyrctl) runs in
lyrc-<run>-ctl at 10.77.255.1. Nothing is addressed or routed in the
machine's own namespace, so no packet of the cluster can leave it.

Link faults, per host, at run time:
  partition  nftables in the hosts' namespaces drops all between two groups
  loss       nftables drops a share of what the host sends on eth0
  delay      the host's veth moves onto a bridge of its own with tap A; tap B
             joins the common bridge; vde_switch (hub) on A and wirefilter
             between the switch and B delay both directions

Run as root. Every namespace and process made is removed on exit, on
SIGINT, SIGTERM and SIGHUP. Exit 77 when namespaces cannot be made here.

  cluster.py SCENARIO... [--bin DIR] [--work DIR]
  scenarios: check mesh16 mesh64 detect faults churn limits all, and
  topology (--hosts N --topology mesh|star|ring: the mesh16 figures for any)
  cluster.py shell [--hosts N] [--topology mesh|star|ring]   (commands on stdin)
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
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


class Host:
    def __init__(self, index, ns, ip, workdir):
        self.index, self.ns, self.ip, self.dir = index, ns, ip, workdir
        self.proc = None
        self.log = os.path.join(workdir, "lyrhost.log")
        self.offset = 0  # where the current process's lines begin
        self.delayed = False

    @property
    def ep(self):
        return "%s:%d" % (self.ip, PORT)

    def lines(self):
        """The lines of the current process (a restart appends to the log)."""
        try:
            with open(self.log, errors="replace") as f:
                f.seek(self.offset)
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def peers_up(self):
        """Peer addresses whose latest watcher line says up."""
        state = {}
        for ln in self.lines():
            m = LINE_UP.match(ln)
            if m:
                state[m.group(1)] = m.group(2)
                continue
            m = LINE_DOWN.match(ln)
            if m and state.get(m.group(1)) == m.group(2):
                del state[m.group(1)]
        return set(state.values())

    def up_nodes(self):
        """{(node id, peer ip, peer port)} whose latest watcher line says up."""
        state = {}
        for ln in self.lines():
            m = LINE_UP.match(ln) or LINE_DOWN.match(ln)
            if m:
                state[m.group(1)] = (m.group(1), m.group(2), m.group(3)) if ln.split()[3] == "up:" else None
        return {v for v in state.values() if v is not None}

    def downs_of(self, nodes, since_ms):
        """Down lines since `since_ms` about any of `nodes` (as up_nodes gives them)."""
        return [ln for ln in self.lines()
                if (m := LINE_DOWN.match(ln)) and int(m.group(4)) >= since_ms and m.group(1, 2, 3) in nodes]

    def downs(self, peer_ip, since_ms):
        """(time, instance, times told) of every down line about peer_ip."""
        out = []
        for ln in self.lines():
            m = LINE_DOWN.match(ln)
            if m and m.group(2) == peer_ip and int(m.group(4)) >= since_ms:
                out.append((int(m.group(4)), int(m.group(5)), int(m.group(6))))
        return out

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def rss_kb(self):
        try:
            with open("/proc/%d/status" % self.proc.pid) as f:
                for ln in f:
                    if ln.startswith("VmRSS:"):
                        return int(ln.split()[1])
        except OSError:
            pass
        return 0

    def fds(self):
        try:
            return len(os.listdir("/proc/%d/fd" % self.proc.pid))
        except OSError:
            return 0

    def cpu_ticks(self):
        try:
            with open("/proc/%d/stat" % self.proc.pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return int(fields[11]) + int(fields[12])
        except OSError:
            return 0


class Cluster:
    def __init__(self, bindir, workroot, n, topology="mesh", heartbeat=(10, 3), nodes=512, extra_args=()):
        if n < 1 or n > 250:
            raise ValueError("from 1 to 250 hosts")
        self.bindir, self.n, self.topology, self.hb = bindir, n, topology, heartbeat
        self.nodes, self.extra = nodes, list(extra_args)
        self.tag = "lyrc-%d-%d" % (os.getpid(), Cluster.serial)
        Cluster.serial += 1
        self.hub = self.tag + "-hub"
        self.ctl = self.tag + "-ctl"
        self.dir = tempfile.mkdtemp(prefix=self.tag + "-", dir=workroot)
        self.hosts = []
        self.namespaces = []
        self.side = []  # wirefilter process groups and vde_switch pid files
        with open(os.path.join(self.dir, "pw"), "w") as f:
            os.fchmod(f.fileno(), 0o600)
            f.write(os.urandom(8).hex() + "\n")
        Cluster.live.append(self)

    serial = 0
    live = []

    # --- namespaces and links -------------------------------------------
    def _ns(self, name):
        run(["ip", "netns", "add", name])
        self.namespaces.append(name)

    def _batch(self, ns, lines):
        run(["ip", "-n", ns, "-batch", "-"], inp="\n".join(lines) + "\n")

    def _attach(self, ns, ifname, ip, mac, hub_if):
        run(["ip", "-n", self.hub, "link", "add", hub_if, "type", "veth", "peer", "name", ifname, "netns", ns])
        self._batch(self.hub, ["link set %s master br0 up" % hub_if])
        self._batch(ns, ["link set lo up", "link set %s address %s" % (ifname, mac),
                         "addr add %s/16 dev %s" % (ip, ifname), "link set %s up" % ifname])

    @staticmethod
    def mac(i):
        return "02:77:00:00:%02x:%02x" % (i >> 8, i & 0xFF)

    def build(self):
        self._ns(self.hub)
        self._batch(self.hub, ["link set lo up", "link add br0 type bridge", "link set br0 up"])
        self._ns(self.ctl)
        self._attach(self.ctl, "eth0", CTL_IP, self.mac(0xFFFF), "vctl")
        for i in range(self.n):
            ns = "%s-h%d" % (self.tag, i)
            self._ns(ns)
            ip = "10.77.%d.%d" % ((i + 1) >> 8, (i + 1) & 0xFF)
            self._attach(ns, "eth0", ip, self.mac(i + 1), "v%d" % i)
            hdir = os.path.join(self.dir, "h%d" % i)
            os.makedirs(hdir)
            self.hosts.append(Host(i, ns, ip, hdir))
            run(["ip", "netns", "exec", ns, "nft", "-f", "-"], inp=NFT_TABLE)
        # Static neighbours: no ARP storms when many hosts start at once or
        # links are slow.
        every = [(CTL_IP, self.mac(0xFFFF))] + [(h.ip, self.mac(h.index + 1)) for h in self.hosts]
        for ns in [self.ctl] + [h.ns for h in self.hosts]:
            self._batch(ns, ["neigh replace %s lladdr %s dev eth0 nud permanent" % e for e in every])

    # --- hosts ------------------------------------------------------------
    def targets_of(self, i):
        if self.topology == "star":
            return [0] if i > 0 else []
        if self.topology == "ring":
            t = [i - 1] if i > 0 else []
            if i == self.n - 1 and self.n > 2:
                t.append(0)
            return t
        return list(range(i))

    def neighbours(self, i):
        """Hosts that host i is linked to in the topology."""
        return sorted({j for j in range(self.n) if j != i and (j in self.targets_of(i) or i in self.targets_of(j))})

    def start_host(self, i, connect=None, extra=()):
        self.launch_host(i, connect, extra)
        self.wait_banner(i)

    def launch_host(self, i, connect=None, extra=()):
        h = self.hosts[i]
        connect = self.targets_of(i) if connect is None else connect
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
        want = {self.hosts[j].ip for j in self.neighbours(i)}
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

    # --- faults -----------------------------------------------------------
    def _nft(self, i, text):
        run(["ip", "netns", "exec", self.hosts[i].ns, "nft", "-f", "-"], inp=text)

    def partition(self, group_a, group_b):
        for mine, other in ((group_a, group_b), (group_b, group_a)):
            ips = ", ".join(self.hosts[j].ip for j in other)
            for i in mine:
                self._nft(i, "add element inet lyrc part { %s }\n" % ips)

    def heal(self, hosts=None):
        for i in range(self.n) if hosts is None else hosts:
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
        self._batch(hub, ["tuntap add dev ta%d mode tap" % i, "tuntap add dev tb%d mode tap" % i,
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
        self._batch(self.hub, ["link del ta%d" % i, "link del tb%d" % i, "link del bd%d" % i,
                               "link set v%d master br0" % i])
        self.hosts[i].delayed = False

    # --- the controller ---------------------------------------------------
    def ctl_run(self, args, ns=None, timeout=300):
        cmd = ["ip", "netns", "exec", ns or self.ctl, os.path.join(self.bindir, "lyrctl")] + args
        return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL)

    def ping(self, src, dsts, count=3):
        """{dst index: avg ms or None} from host src's namespace."""
        r = self.ctl_run(["ping"] + [self.hosts[j].ep for j in dsts] + ["--count", str(count), "--interval", "0"],
                         ns=self.hosts[src].ns)
        out, cur = {}, None
        by_ep = {self.hosts[j].ep: j for j in dsts}
        for ln in r.stdout.splitlines():
            m = re.match(r"--- (\S+) ping statistics", ln)
            if m:
                cur = by_ep.get(m.group(1))
                out[cur] = None
            m = re.match(r"round trip min/avg/max = [\d.]+/([\d.]+)/", ln)
            if m and cur is not None:
                out[cur] = float(m.group(1))
        return out

    def msg_test(self, a, b, extra=()):
        """(passed, messages/s received at b, MB/s received at b, text)."""
        r = self.ctl_run(["msg", "--sender", self.hosts[a].ep, "--receiver", self.hosts[b].ep, "--check"] +
                         list(extra))
        rate = mbs = 0.0
        for ln in r.stdout.splitlines():
            m = re.match(r"messages/s received\s+\S+\s+(\S+)", ln)
            if m:
                rate = float(m.group(1))
            m = re.match(r"MB/s received\s+\S+\s+(\S+)", ln)
            if m:
                mbs = float(m.group(1))
        return r.returncode == 0, rate, mbs, r.stdout + r.stderr

    def node_counts(self, hosts=None):
        hosts = range(self.n) if hosts is None else hosts
        r = self.ctl_run(["nodes"] + [self.hosts[i].ep for i in hosts])
        counts = {}
        for ln in r.stdout.splitlines():
            m = re.match(r"(\S+): (\d+) nodes, (\d+) disconnect messages, (\d+) duplicates", ln)
            if m:
                counts[m.group(1)] = (int(m.group(2)), int(m.group(3)), int(m.group(4)))
        return counts

    # --- teardown -----------------------------------------------------------
    def teardown(self):
        for h in self.hosts:
            if h.proc is not None and h.proc.poll() is None:
                h.proc.kill()
                try:
                    h.proc.wait(10)
                except subprocess.TimeoutExpired:
                    pass
        for i, h in enumerate(self.hosts):
            if h.delayed:
                try:
                    self.undelay(i)
                except Exception:
                    pass
        for ns in reversed(self.namespaces):
            # What is left in a namespace of this run was started by it.
            r = subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True)
            for pid in r.stdout.split():
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except (OSError, ValueError):
                    pass
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        self.namespaces = []
        if self in Cluster.live:
            Cluster.live.remove(self)


# The agent paces bursts at about ten a second; 200 synchronous sends a burst
# is the most it takes before the sender's instance is too busy to answer
# the controller's queries in time.
THROUGHPUT = ["--method", "6", "--bursts", "20", "--per-burst", "200", "--interval", "0"]
# Over slow links synchronous bursts block the sender's instance for
# seconds; posted bursts (at most 100 wait at an agent) keep it free.
FAULT_LOAD = ["--method", "0", "--bursts", "20", "--per-burst", "50", "--interval", "0"]
SYNC_LOAD = ["--method", "6", "--bursts", "5", "--per-burst", "20", "--interval", "0"]


def detection_bound_ms(hb):
    """The latest deletion the heartbeat settings allow after a fault.

    The echo that last finds the partner alive goes out up to one interval
    after the fault; the node is deleted count intervals after it. Intervals
    are counted in node-manager ticks, each one second plus the tick's own
    time and the timer's lateness (measured at 3 to 5 %; 10 % allowed), and
    the watcher's message gets one more second."""
    interval, count = hb
    return int((count + 1) * interval * 1100 + 1000)


NFT_TABLE = """table inet lyrc {
  set part { type ipv4_addr; }
  chain lossout { }
  chain out { type filter hook output priority 0; ip daddr @part drop; oifname "eth0" jump lossout; }
  chain in { type filter hook input priority 0; ip saddr @part drop; }
}
"""


def teardown_all(*_):
    for c in list(Cluster.live):
        c.teardown()


def on_signal(sig, _frame):
    teardown_all()
    print("cluster: signal %d, everything removed" % sig, flush=True)
    os._exit(128 + sig)


# --- tables ------------------------------------------------------------------
def table(title, header, rows):
    widths = [max(len(str(x)) for x in col) for col in zip(header, *rows)] if rows else [len(h) for h in header]
    print("\n### " + title + "\n")
    print("| " + " | ".join(str(h).ljust(w) for h, w in zip(header, widths)) + " |")
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print("| " + " | ".join(str(x).ljust(w) for x, w in zip(r, widths)) + " |")
    sys.stdout.flush()


def stats(values):
    v = sorted(x for x in values if x is not None)
    if not v:
        return "-", "-", "-", "-"
    p = lambda q: v[min(len(v) - 1, int(q * len(v)))]
    return "%.3f" % v[0], "%.3f" % p(0.5), "%.3f" % p(0.99), "%.3f" % v[-1]


# --- scenarios -------------------------------------------------------------------
def parallel(jobs, width):
    """Runs the callables, `width` at a time; their results in order."""
    results = [None] * len(jobs)
    lock = threading.Lock()
    nxt = [0]

    def worker():
        while True:
            with lock:
                k = nxt[0]
                nxt[0] += 1
            if k >= len(jobs):
                return
            results[k] = jobs[k]()

    threads = [threading.Thread(target=worker) for _ in range(min(width, len(jobs)))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


def host_resources(c, idle_s=10):
    t0 = [h.cpu_ticks() for h in c.hosts]
    time.sleep(idle_s)
    hz = os.sysconf("SC_CLK_TCK")
    cpu = [(h.cpu_ticks() - a) * 100.0 / hz / idle_s for h, a in zip(c.hosts, t0)]
    rss = [h.rss_kb() / 1024.0 for h in c.hosts]
    fds = [h.fds() for h in c.hosts]
    return cpu, rss, fds


def scenario_mesh(args, n, topology="mesh"):
    c = Cluster(args.bin, args.work, n, topology)
    try:
        t0 = time.time()
        c.build()
        t_ns = time.time() - t0
        t1 = time.time()
        c.start_all()
        ok = c.wait_linked(deadline=300)
        t_mesh = time.time() - t1
        counts = c.node_counts()
        full = sum(1 for h in c.hosts if counts.get(h.ep, (None,))[0] == len(c.neighbours(h.index)))
        links = sum(len(c.neighbours(i)) for i in range(n)) // 2
        name = "%s of %d" % (topology.capitalize(), n)
        cpu, rss, fds = host_resources(c, 10)
        table("%s: set-up" % name, ["figure", "value"], [
            ["namespaces, links, nft tables, static neighbours (s)", "%.1f" % t_ns],
            ["hosts started and every link seen by both watchers (s)", "%.1f%s" % (t_mesh, "" if ok else " (INCOMPLETE)")],
            ["connections between hosts", links],
            ["hosts whose lyrctl nodes listing shows exactly their neighbours", "%d of %d" % (full, n)],
            ["memory per host, RSS MB (min/avg/max)", "%.1f / %.1f / %.1f" % (min(rss), sum(rss) / n, max(rss))],
            ["idle processor per host over 10 s, % of a core (min/avg/max)" , "%.2f / %.2f / %.2f" % (min(cpu), sum(cpu) / n, max(cpu))],
            ["descriptors per host (min/max)", "%d / %d" % (min(fds), max(fds))],
        ])
        # Ping between every pair: each host pings all others in turn.
        jobs = [(lambda i=i: c.ping(i, [j for j in range(n) if j != i])) for i in range(n)]
        res = parallel(jobs, 8)
        rtts = [ms for r in res for ms in r.values()]
        missing = n * (n - 1) - sum(1 for x in rtts if x is not None)
        lo, med, p99, hi = stats(rtts)
        table("%s: ping round trip between every pair (lyrctl ping in the source's namespace, 3 each, 8 sources at once)" % name,
              ["pairs", "unanswered", "min ms", "median ms", "p99 ms", "max ms"],
              [[n * (n - 1), missing, lo, med, p99, hi]])
        # Throughput between 8 disjoint pairs at once.
        pairs = [(2 * k, 2 * k + 1) for k in range(min(8, n // 2))]
        jobs = [(lambda a=a, b=b: c.msg_test(a, b, THROUGHPUT)) for a, b in pairs]
        res = parallel(jobs, len(jobs))
        rows = [["h%d -> h%d" % p, "passed" if r[0] else "FAILED", "%.0f" % r[1], "%.2f" % r[2]] for p, r in zip(pairs, res)]
        rows.append(["all %d pairs" % len(pairs), "%d passed" % sum(r[0] for r in res), "%.0f" % sum(r[1] for r in res),
                     "%.2f" % sum(r[2] for r in res)])
        table("%s: message test on %d pairs at once (method 6: 20 bursts of 200 synchronous sends, 64-1024 bytes, checked)" % (name, len(pairs)),
              ["pair", "result", "messages/s received", "MB/s received"], rows)
        return ok and full == n and missing == 0 and all(r[0] for r in res)
    finally:
        c.teardown()


def detection_run(args, hb, kind, n=8):
    """One failure of the last host: (worst ms, best ms, peers done, told-once ok, bound ms)."""
    c = Cluster(args.bin, args.work, n, "mesh", heartbeat=hb)
    try:
        c.build()
        c.start_all()
        if not c.wait_linked(deadline=60):
            return None
        # The watchers register within 100 ms of a node's birth.
        time.sleep(0.5)
        t = n - 1
        victim = c.hosts[t]
        peers = [h for h in c.hosts if h is not victim]
        bound = detection_bound_ms(hb)
        t0 = now_ms()
        if kind == "killed":
            c.kill(t)
        elif kind == "stopped":
            c.stop(t)
        else:
            c.partition([t], list(range(t)))
        done = lambda: all(len({x[1] for x in p.downs(victim.ip, t0)}) == 2 for p in peers)
        wait_for(done, bound / 1000.0 + 5, 0.05)
        time.sleep(1.5)  # a second message would come now
        times, once, finished = [], True, 0
        for p in peers:
            d = p.downs(victim.ip, t0)
            per_inst = {}
            for when, inst, told in d:
                per_inst.setdefault(inst, []).append(when)
            if sorted(per_inst) == [1, 2]:
                finished += 1
                times.append(max(max(v) for v in per_inst.values()) - t0)
            if any(len(v) != 1 for v in per_inst.values()) or any(x[2] != 1 for x in d):
                once = False
        if kind == "stopped":
            c.hosts[t].proc.send_signal(signal.SIGCONT)
        return (max(times) if times else None, min(times) if times else None, finished, len(peers), once, bound)
    finally:
        c.teardown()


def scenario_detect(args, settings=((1, 3), (2, 3), (10, 3)), kinds=("killed", "stopped", "partitioned"), n=8):
    rows, ok = [], True
    for hb in settings:
        for kind in kinds:
            r = detection_run(args, hb, kind, n)
            if r is None:
                rows.append(["%d,%d" % hb, kind, "-", "-", "-", "-", "-", "mesh not formed"])
                ok = False
                continue
            worst, best, fin, peers, once, bound = r
            good = fin == peers and once and worst is not None and worst <= bound
            ok = ok and good
            rows.append(["%d,%d" % hb, kind, "%d of %d" % (fin, peers), best if best is not None else "-",
                         worst if worst is not None else "-", bound, "yes" if once else "NO",
                         "within" if good else "FAILED"])
    table("Failure detection, mesh of %d, the last host failing (ms from the fault to each peer's two disconnect messages)" % n,
          ["heartbeat", "host", "peers told", "first ms", "last ms", "bound ms", "each instance told once", "result"], rows)
    return ok


def scenario_faults(args, n=8, watch_s=60):
    c = Cluster(args.bin, args.work, n, "mesh", heartbeat=(2, 3))
    try:
        c.build()
        c.start_all()
        if not c.wait_linked(deadline=60):
            print("cluster: faults: mesh not formed")
            return False
        # The mesh's own nodes, before any test: the controller's and the
        # agents' passing connections come and go by design.
        time.sleep(0.3)
        mesh = {h.index: h.up_nodes() for h in c.hosts}
        base = c.ping(0, list(range(1, n)), 5)
        ok0, rate0, mb0, _ = c.msg_test(0, 1, FAULT_LOAD)
        sok0, srate0, _, _ = c.msg_test(0, 1, SYNC_LOAD)
        t0 = now_ms()
        for i in range(n):
            c.delay(i, 50, 10)
            c.loss(i, 1.0)
        time.sleep(2)
        res = parallel([(lambda i=i: c.ping(i, [j for j in range(n) if j != i], 5)) for i in range(n)], n)
        rtts = [ms for r in res for ms in r.values()]
        missing = sum(1 for x in rtts if x is None)
        ok1, rate1, mb1, _ = c.msg_test(0, 1, FAULT_LOAD + ["--timeout", "30000"])
        sok1, srate1, _, _ = c.msg_test(0, 1, SYNC_LOAD + ["--timeout", "30000"])
        time.sleep(max(0, watch_s - (now_ms() - t0) / 1000.0))
        false_downs = sum(len(h.downs_of(mesh[h.index], t0)) for h in c.hosts) // 2
        still = sum(1 for i in range(n) if c.linked(i))
        dropped = sum(c.dropped(i) for i in range(n))
        lo, med, p99, hi = stats(rtts)
        blo, bmed, _, _ = stats(base.values())
        table("Delay 50 +- 10 ms on every host's link (both ways) and 1 %% loss on what every host sends, mesh of %d, heartbeat 2,3" % n,
              ["figure", "clean links", "delay and loss"], [
                  ["ping round trip, median ms (pairs cross two delayed links: 4 x 50 expected)", bmed, med],
                  ["ping round trip min / p99 / max ms", blo, "%s / %s / %s" % (lo, p99, hi)],
                  ["pings unanswered", 0, missing],
                  ["message test h0 -> h1 (method 0: 20 posted bursts of 50, checked)", "passed" if ok0 else "FAILED", "passed" if ok1 else "FAILED"],
                  ["messages/s received", "%.0f" % rate0, "%.0f" % rate1],
                  ["MB/s received", "%.3f" % mb0, "%.3f" % mb1],
                  ["message test h0 -> h1 (method 6: 5 bursts of 20 synchronous sends, checked)",
                   "passed" if sok0 else "FAILED", "passed" if sok1 else "FAILED"],
                  ["synchronous messages/s received (one round trip each)", "%.0f" % srate0, "%.1f" % srate1],
                  ["false disconnects in %d s (mesh nodes deleted, all hosts)" % watch_s, 0, false_downs],
                  ["hosts still linked to all %d others at the end" % (n - 1), n, still],
                  ["packets dropped by the loss rules", 0, dropped],
              ])
        return ok0 and ok1 and sok0 and sok1 and missing == 0 and false_downs == 0 and still == n
    finally:
        c.teardown()


def scenario_churn(args, n=8, seconds=300):
    c = Cluster(args.bin, args.work, n, "mesh", heartbeat=(2, 3))
    survivors = list(range(4))
    churned = list(range(4, n))
    try:
        c.build()
        c.start_all()
        if not c.wait_linked(deadline=60):
            print("cluster: churn: mesh not formed")
            return False
        time.sleep(2)
        before = [(c.hosts[i].rss_kb(), c.hosts[i].fds()) for i in survivors]
        stop = [False]
        tests = {"runs": 0, "failed": 0, "messages": 0}

        def load(a, b):
            while not stop[0]:
                ok, _, _, text = c.msg_test(a, b, ["--bursts", "10", "--per-burst", "20", "--interval", "20"])
                m = re.search(r"passed: (\d+) messages", text)
                tests["runs"] += 1
                tests["failed"] += 0 if ok else 1
                tests["messages"] += int(m.group(1)) if m else 0
                if not ok:
                    with open(os.path.join(c.dir, "churn-failed.txt"), "a") as f:
                        f.write(text)

        loaders = [threading.Thread(target=load, args=p) for p in ((0, 1), (2, 3))]
        for t in loaders:
            t.start()
        end = time.time() + seconds
        cycles = relinks_slow = 0
        k = 0
        while time.time() < end:
            i = churned[k % len(churned)]
            k += 1
            t0 = now_ms()
            c.kill(i)
            gone = lambda: all(c.hosts[i].ip not in c.hosts[j].peers_up() for j in range(n) if j != i)
            wait_for(gone, 20, 0.05)
            c.start_host(i, connect=[j for j in range(n) if j != i])
            if not c.wait_linked(deadline=20):
                relinks_slow += 1
                with open(os.path.join(c.dir, "churn-late.txt"), "a") as f:
                    for j in range(n):
                        want = {c.hosts[x].ip for x in c.neighbours(j)}
                        f.write("restart of h%d at %d: h%d misses %s\n" %
                                (i, t0, j, sorted(want - c.hosts[j].peers_up())))
            cycles += 1
        stop[0] = True
        for t in loaders:
            t.join()
        time.sleep(2)
        after = [(c.hosts[i].rss_kb(), c.hosts[i].fds()) for i in survivors]
        rows = [["h%d" % i, "%.1f" % (b[0] / 1024), "%.1f" % (a[0] / 1024), b[1], a[1]]
                for i, b, a in zip(survivors, before, after)]
        table("Churn for %d s, mesh of %d, heartbeat 2,3: hosts h%d-h%d killed and restarted in turn with --connect to all (%d restarts, %d relinked late); surviving hosts" %
              (seconds, n, churned[0], churned[-1], cycles, relinks_slow),
              ["host", "RSS MB before", "RSS MB after", "descriptors before", "descriptors after"], rows)
        table("Churn: message tests between surviving pairs h0->h1 and h2->h3 meanwhile (10 bursts of 20, checked)",
              ["runs", "failed", "messages echoed without loss"],
              [[tests["runs"], tests["failed"], tests["messages"]]])
        grew = any(a[1] > b[1] for a, b in zip(after, before)) or any(a[0] > b[0] * 1.2 + 2048 for a, b in zip(after, before))
        return tests["failed"] == 0 and tests["runs"] > 0 and not grew and relinks_slow == 0
    finally:
        c.teardown()


def count_ups(h, peer_ip):
    return sum(1 for ln in h.lines() if (m := LINE_UP.match(ln)) and m.group(2) == peer_ip)


def listen_overflows(ns):
    """Connections the kernel dropped in `ns` because the listen queue was full."""
    r = subprocess.run(["ip", "netns", "exec", ns, "nstat", "-az", "TcpExtListenOverflows"],
                       capture_output=True, text=True)
    m = re.search(r"TcpExtListenOverflows\s+(\d+)", r.stdout)
    return int(m.group(1)) if m else "?"


def scenario_limits(args, clients=4):
    """One host connected by N nodes from `clients` hosts that start at once."""
    rows = []
    ok = True
    for total in (500, 600):
        c = Cluster(args.bin, args.work, clients + 2, "star", heartbeat=(2, 3), nodes=1024)
        try:
            c.build()
            c.start_host(0)
            target = c.hosts[0]
            t0 = now_ms()
            share = [total // clients + (1 if k < total % clients else 0) for k in range(clients)]
            for k in range(clients):
                c.launch_host(k + 1, connect=[0] * share[k])
            for k in range(clients):
                c.wait_banner(k + 1)
            connect_s = (now_ms() - t0) / 1000.0
            client_ips = {c.hosts[k + 1].ip for k in range(clients)}
            ups = lambda: [int(m.group(4)) for ln in target.lines()
                           if (m := LINE_UP.match(ln)) and m.group(2) in client_ips]
            wait_for(lambda: len(ups()) >= total, 30)
            got = ups()
            accept_s = (max(got) - t0) / 1000.0 if got else 0
            overflows = listen_overflows(target.ns)
            r = c.ping(1, [0], 5)
            rtt = r.get(0)
            time.sleep(10)  # heartbeats at 2,3: a node that is not served is deleted by now
            listed = c.node_counts([0]).get(target.ep, (None,))[0]
            fresh = c.ping(clients + 1, [0], 3).get(0)
            rows.append([total, "%.1f" % connect_s, "%.1f" % accept_s, len(got), overflows,
                         "%.3f" % rtt if rtt else "no answer", listed if listed is not None else "no answer",
                         "%.3f" % fresh if fresh else "no answer", "%.1f" % (target.rss_kb() / 1024), target.fds()])
            if total == 500:
                ok = ok and len(got) == 500 and rtt is not None and listed == 500
        finally:
            c.teardown()
    table("Limits: one host (node table 1024) connected by N nodes from %d hosts started at once, heartbeat 2,3" % clients,
          ["N", "all connected s", "all accepted s", "accepted", "listen queue overflows", "ping at N (ms)", "nodes listed 10 s later",
           "ping from another host then (ms)", "RSS MB", "descriptors"], rows)
    return ok


def scenario_check(args):
    """4 hosts, mesh, heartbeat 1,3: one partition and one kill, each detected within its bound."""
    n, hb = 4, (1, 3)
    bound = detection_bound_ms(hb)
    c = Cluster(args.bin, args.work, n, "mesh", heartbeat=hb)
    try:
        c.build()
        c.start_all()
        if not c.wait_linked(deadline=30):
            print("cluster check: FAILED: the mesh of 4 did not form")
            return False
        r = c.ping(0, [1, 2, 3], 2)
        if any(v is None for v in r.values()):
            print("cluster check: FAILED: ping unanswered: %s" % r)
            return False
        listed = c.node_counts()
        if any(listed.get(h.ep, (None,))[0] != n - 1 for h in c.hosts):
            print("cluster check: FAILED: node listings %s, not %d peers each" % (listed, n - 1))
            return False
        time.sleep(0.3)
        rows, ok = [], True
        # Host 3 cut off from 0, 1, 2; then host 2 killed.
        for kind, victim, act in (("partitioned", 3, lambda: c.partition([3], [0, 1, 2])),
                                  ("killed", 2, lambda: c.kill(2))):
            t0 = now_ms()
            act()
            peers = [j for j in range(n) if j != victim and c.hosts[j].alive() and j != 3]
            done = lambda: all(len({x[1] for x in c.hosts[j].downs(c.hosts[victim].ip, t0)}) == 2 for j in peers)
            wait_for(done, bound / 1000.0 + 3, 0.05)
            time.sleep(1.2)
            worst, once = 0, True
            for j in peers:
                d = c.hosts[j].downs(c.hosts[victim].ip, t0)
                if sorted(x[1] for x in d) != [1, 2]:
                    once = False
                worst = max([worst] + [x[0] - t0 for x in d])
            good = done() and once and worst <= bound
            ok = ok and good
            rows.append([kind, "h%d" % victim, ",".join("h%d" % j for j in peers), worst, bound,
                         "yes" if once else "NO", "passed" if good else "FAILED"])
        table("cluster check: mesh of 4, heartbeat 1,3", ["fault", "host", "peers", "last ms", "bound ms",
                                                          "each instance told once", "result"], rows)
        return ok
    finally:
        c.teardown()


def shell(args):
    """Starts a cluster and takes commands on standard input."""
    c = Cluster(args.bin, args.work, args.hosts, args.topology, heartbeat=tuple(args.heartbeat))
    help_text = ("commands: partition A,B.. C,D.. | heal | loss I PCT | delay I MS JITTER | undelay I | kill I | stop I |"
                 " cont I | restart I | nodes [I..] | ping I J.. | msg I J | quit")
    try:
        c.build()
        c.start_all()
        c.wait_linked(deadline=120)
        print("cluster: %d hosts up (%s), work folder %s\n%s" % (c.n, c.topology, c.dir, help_text), flush=True)
        for line in sys.stdin:
            w = line.split()
            if not w:
                continue
            try:
                ints = lambda s: [int(x) for x in s.split(",")]
                if w[0] == "quit":
                    break
                elif w[0] == "partition":
                    c.partition(ints(w[1]), ints(w[2]))
                elif w[0] == "heal":
                    c.heal()
                elif w[0] == "loss":
                    c.loss(int(w[1]), float(w[2]))
                elif w[0] == "delay":
                    c.delay(int(w[1]), int(w[2]), int(w[3]))
                elif w[0] == "undelay":
                    c.undelay(int(w[1]))
                elif w[0] == "kill":
                    c.kill(int(w[1]))
                elif w[0] == "stop":
                    c.stop(int(w[1]))
                elif w[0] == "cont":
                    c.hosts[int(w[1])].proc.send_signal(signal.SIGCONT)
                elif w[0] == "restart":
                    i = int(w[1])
                    c.kill(i)
                    c.start_host(i, connect=[j for j in range(c.n) if j != i])
                elif w[0] == "nodes":
                    sel = [int(x) for x in w[1:]] or range(c.n)
                    print(c.ctl_run(["nodes"] + [c.hosts[i].ep for i in sel]).stdout)
                elif w[0] == "ping":
                    print(c.ping(int(w[1]), [int(x) for x in w[2:]]))
                elif w[0] == "msg":
                    print(c.msg_test(int(w[1]), int(w[2]))[3])
                else:
                    print(help_text)
            except (IndexError, ValueError, RuntimeError) as e:
                print("cluster: %s" % e)
            sys.stdout.flush()
    finally:
        c.teardown()
    return True


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("scenarios", nargs="+", help="check mesh16 mesh64 topology detect faults churn limits all, or shell")
    p.add_argument("--bin", default=os.path.join(here, "..", "..", "build", "bin"), help="folder of lyrhost and lyrctl")
    p.add_argument("--work", default=None, help="folder for the hosts' logs (default: a temporary one)")
    p.add_argument("--hosts", type=int, default=16)
    p.add_argument("--topology", choices=("mesh", "star", "ring"), default="mesh")
    p.add_argument("--heartbeat", type=int, nargs=2, default=(10, 3), metavar=("INTERVAL", "COUNT"))
    p.add_argument("--churn-seconds", type=int, default=300)
    args = p.parse_args()
    args.bin = os.path.abspath(args.bin)
    for prog in ("lyrhost", "lyrctl"):
        if not os.access(os.path.join(args.bin, prog), os.X_OK):
            print("cluster: %s not found in %s (build first, or give --bin)" % (prog, args.bin))
            return 2
    why = can_make_namespaces()
    if why is not None:
        print("cluster: SKIPPED: cannot make network namespaces here: %s" % why, flush=True)
        return SKIP
    keep = args.work is not None
    args.work = os.path.abspath(args.work) if keep else tempfile.mkdtemp(prefix="lyrc-")
    os.makedirs(args.work, exist_ok=True)
    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, on_signal)
    runs = {"check": scenario_check, "mesh16": lambda a: scenario_mesh(a, 16), "mesh64": lambda a: scenario_mesh(a, 64),
            "detect": scenario_detect, "faults": scenario_faults,
            "churn": lambda a: scenario_churn(a, seconds=a.churn_seconds), "limits": scenario_limits, "shell": shell,
            "topology": lambda a: scenario_mesh(a, a.hosts, a.topology)}
    names = []
    for s in args.scenarios:
        names += ["mesh16", "mesh64", "detect", "faults", "churn", "limits"] if s == "all" else [s]
    failed = []
    try:
        for s in names:
            if s not in runs:
                print("cluster: %s: unknown scenario" % s)
                return 2
            t0 = time.time()
            ok = runs[s](args)
            print("\ncluster: %s %s in %.0f s" % (s, "passed" if ok else "FAILED", time.time() - t0), flush=True)
            if not ok:
                failed.append(s)
    finally:
        teardown_all()
        if not keep and not failed:
            shutil.rmtree(args.work, ignore_errors=True)
        elif failed:
            print("cluster: logs kept in %s" % args.work)
    print("%d passed, %d failed" % (len(names) - len(failed), len(failed)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
