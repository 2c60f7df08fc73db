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
import shutil
import signal
import sys
import tempfile
import time

from common import SKIP, can_make_namespaces
from host_cluster import teardown_all
from scenarios import scenario_check, scenario_churn, scenario_detect, scenario_faults, scenario_limits, \
    scenario_mesh, shell


def on_signal(sig, _frame):
    teardown_all()
    print("cluster: signal %d, everything removed" % sig, flush=True)
    os._exit(128 + sig)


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
