"""lyrctl run from the controller's namespace (or a host's) against the
cluster's hosts: pings, message tests and node listings, parsed."""

import os
import re
import subprocess


class Controller:
    def __init__(self, bindir, ns, hosts):
        self.bindir, self.ns, self.hosts = bindir, ns, hosts

    def run(self, args, ns=None, timeout=300):
        cmd = ["ip", "netns", "exec", ns or self.ns, os.path.join(self.bindir, "lyrctl")] + args
        return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL)

    def ping(self, src, dsts, count=3):
        """{dst index: avg ms or None} from host src's namespace."""
        r = self.run(["ping"] + [self.hosts[j].ep for j in dsts] + ["--count", str(count), "--interval", "0"],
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
        r = self.run(["msg", "--sender", self.hosts[a].ep, "--receiver", self.hosts[b].ep, "--check"] +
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
        hosts = range(len(self.hosts)) if hosts is None else hosts
        r = self.run(["nodes"] + [self.hosts[i].ep for i in hosts])
        counts = {}
        for ln in r.stdout.splitlines():
            m = re.match(r"(\S+): (\d+) nodes, (\d+) disconnect messages, (\d+) duplicates", ln)
            if m:
                counts[m.group(1)] = (int(m.group(2)), int(m.group(3)), int(m.group(4)))
        return counts
