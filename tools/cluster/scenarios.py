"""The cluster scenarios (check, mesh, detect, faults, churn, limits) and
the interactive shell; each builds its clusters, prints its tables and
returns whether it passed."""

import os
import re
import signal
import subprocess
import sys
import threading
import time

from common import LINE_UP, now_ms, wait_for
from host_cluster import Cluster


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
        counts = c.ctl.node_counts()
        full = sum(1 for h in c.hosts if counts.get(h.ep, (None,))[0] == len(c.topology.neighbours(h.index)))
        links = sum(len(c.topology.neighbours(i)) for i in range(n)) // 2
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
        jobs = [(lambda i=i: c.ctl.ping(i, [j for j in range(n) if j != i])) for i in range(n)]
        res = parallel(jobs, 8)
        rtts = [ms for r in res for ms in r.values()]
        missing = n * (n - 1) - sum(1 for x in rtts if x is not None)
        lo, med, p99, hi = stats(rtts)
        table("%s: ping round trip between every pair (lyrctl ping in the source's namespace, 3 each, 8 sources at once)" % name,
              ["pairs", "unanswered", "min ms", "median ms", "p99 ms", "max ms"],
              [[n * (n - 1), missing, lo, med, p99, hi]])
        # Throughput between 8 disjoint pairs at once.
        pairs = [(2 * k, 2 * k + 1) for k in range(min(8, n // 2))]
        jobs = [(lambda a=a, b=b: c.ctl.msg_test(a, b, THROUGHPUT)) for a, b in pairs]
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
            c.faults.partition([t], list(range(t)))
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
        base = c.ctl.ping(0, list(range(1, n)), 5)
        ok0, rate0, mb0, _ = c.ctl.msg_test(0, 1, FAULT_LOAD)
        sok0, srate0, _, _ = c.ctl.msg_test(0, 1, SYNC_LOAD)
        t0 = now_ms()
        for i in range(n):
            c.faults.delay(i, 50, 10)
            c.faults.loss(i, 1.0)
        time.sleep(2)
        res = parallel([(lambda i=i: c.ctl.ping(i, [j for j in range(n) if j != i], 5)) for i in range(n)], n)
        rtts = [ms for r in res for ms in r.values()]
        missing = sum(1 for x in rtts if x is None)
        ok1, rate1, mb1, _ = c.ctl.msg_test(0, 1, FAULT_LOAD + ["--timeout", "30000"])
        sok1, srate1, _, _ = c.ctl.msg_test(0, 1, SYNC_LOAD + ["--timeout", "30000"])
        time.sleep(max(0, watch_s - (now_ms() - t0) / 1000.0))
        false_downs = sum(len(h.downs_of(mesh[h.index], t0)) for h in c.hosts) // 2
        still = sum(1 for i in range(n) if c.linked(i))
        dropped = sum(c.faults.dropped(i) for i in range(n))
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
                ok, _, _, text = c.ctl.msg_test(a, b, ["--bursts", "10", "--per-burst", "20", "--interval", "20"])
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
                        want = {c.hosts[x].ip for x in c.topology.neighbours(j)}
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
            r = c.ctl.ping(1, [0], 5)
            rtt = r.get(0)
            time.sleep(10)  # heartbeats at 2,3: a node that is not served is deleted by now
            listed = c.ctl.node_counts([0]).get(target.ep, (None,))[0]
            fresh = c.ctl.ping(clients + 1, [0], 3).get(0)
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
        r = c.ctl.ping(0, [1, 2, 3], 2)
        if any(v is None for v in r.values()):
            print("cluster check: FAILED: ping unanswered: %s" % r)
            return False
        listed = c.ctl.node_counts()
        if any(listed.get(h.ep, (None,))[0] != n - 1 for h in c.hosts):
            print("cluster check: FAILED: node listings %s, not %d peers each" % (listed, n - 1))
            return False
        time.sleep(0.3)
        rows, ok = [], True
        # Host 3 cut off from 0, 1, 2; then host 2 killed.
        for kind, victim, act in (("partitioned", 3, lambda: c.faults.partition([3], [0, 1, 2])),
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
                    c.faults.partition(ints(w[1]), ints(w[2]))
                elif w[0] == "heal":
                    c.faults.heal()
                elif w[0] == "loss":
                    c.faults.loss(int(w[1]), float(w[2]))
                elif w[0] == "delay":
                    c.faults.delay(int(w[1]), int(w[2]), int(w[3]))
                elif w[0] == "undelay":
                    c.faults.undelay(int(w[1]))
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
                    print(c.ctl.run(["nodes"] + [c.hosts[i].ep for i in sel]).stdout)
                elif w[0] == "ping":
                    print(c.ctl.ping(int(w[1]), [int(x) for x in w[2:]]))
                elif w[0] == "msg":
                    print(c.ctl.msg_test(int(w[1]), int(w[2]))[3])
                else:
                    print(help_text)
            except (IndexError, ValueError, RuntimeError) as e:
                print("cluster: %s" % e)
            sys.stdout.flush()
    finally:
        c.teardown()
    return True
