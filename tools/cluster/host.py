"""One lyrhost process of the cluster as its log shows it: the nodes its
watcher reports up and down, and what the process uses."""

import os

from common import LINE_DOWN, LINE_UP, PORT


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
