#!/usr/bin/python3
"""Builds the benchmark report from the JSON files that scripts/run_bench.sh
leaves: one table (terminal, results.md), the raw numbers (results.json) and
a chart (PNG), all beside the run's JSON in the bench build; `make
bench-publish` copies them into bench/ when a run is to be committed.

Each row compares one lyr benchmark with the best of its peers. A value is a
median over the repetitions; the ratio is taken repetition by repetition
(the i-th run of lyr against the i-th run of the peer, which ran close to it
in the same interleaved run) and shown as its median and [min-max]. Ratios
above 1 mean lyr is ahead: faster, more per second, or less processor time.
A second table holds the goals of the open issues that the rows carry, each
against the peer the issue names, judged on the median.

Usage: report.py RESULTS_DIR OUT_MD OUT_JSON OUT_PNG
"""
import json
import os
import statistics
import sys

HIGHER = "higher"  # throughput: more is better
LOWER = "lower"  # time or processor cost: less is better


def load(results_dir):
    """Returns {benchmark name: [per-repetition run dicts, in run order]} and
    the load averages that run_bench.sh recorded."""
    runs = {}
    contexts = {}
    for fname in sorted(os.listdir(results_dir)):
        if not fname.endswith(".json"):
            continue
        with open(os.path.join(results_dir, fname)) as f:
            try:
                data = json.load(f)
            except json.JSONDecodeError:
                print(f"report: {fname} is not complete JSON; skipped", file=sys.stderr)
                continue
        if not isinstance(data, dict) or not isinstance(data.get("benchmarks"), list):
            continue  # not a program's output (the report's own results.json)
        contexts[fname[:-5]] = data.get("context", {})
        seen = set()
        for b in data.get("benchmarks", []):
            if b.get("run_type") != "iteration" or b.get("error_occurred"):
                continue
            name = b["name"]
            if name in runs and name not in seen:
                print(f"report: {name} also in {fname}; this program's runs are left out", file=sys.stderr)
                continue
            seen.add(name)
            runs.setdefault(name, []).append(b)
    for name in runs:
        runs[name].sort(key=lambda b: b.get("repetition_index", 0))
    loads = []
    load_file = os.path.join(results_dir, "loadavg.txt")
    if os.path.exists(load_file):
        with open(load_file) as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 2:
                    loads.append(float(parts[1]))
    return runs, contexts, loads


def metric(run, key):
    if key == "time_us":
        scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[run.get("time_unit", "ns")]
        return run["real_time"] * scale
    if key == "time_ns":
        scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[run.get("time_unit", "ns")]
        return run["real_time"] * scale
    return run.get(key)


# Parts of a benchmark's name that say how it was timed, not what it runs.
TIMING_WORDS = ("real_time", "manual_time", "process_time")
TIMING_KEYS = ("min_time:", "min_warmup_time:", "iterations:", "repeats:")


def canonical(name):
    """The name without its timing parts and argument names: a row still
    finds its benchmark when a program changes how long it runs or names an
    argument ("BM_X/size:64/min_time:0.500/real_time" -> "BM_X/64")."""
    parts = name.split("/")
    keep = [parts[0]]
    for p in parts[1:]:
        if p in TIMING_WORDS or p.startswith(TIMING_KEYS):
            continue
        keep.append(p.split(":", 1)[1] if ":" in p else p)
    return "/".join(keep)


def resolve(runs, wanted):
    """The run name for a row's benchmark: the name itself, else the first
    alternative that was run, else the one whose canonical name matches."""
    alts = wanted if isinstance(wanted, tuple) else (wanted,)
    for a in alts:
        if a in runs:
            return a
    by_canonical = {}
    for n in runs:
        by_canonical.setdefault(canonical(n), n)
    for a in alts:
        if canonical(a) in by_canonical:
            return by_canonical[canonical(a)]
    return alts[0]


def values(runs, name, key):
    return [v for v in (metric(r, key) for r in runs.get(resolve(runs, name), [])) if v is not None]


def spread(xs):
    if not xs:
        return None
    return {"median": statistics.median(xs), "min": min(xs), "max": max(xs), "n": len(xs)}


def ratios(lyr, peer, better):
    n = min(len(lyr), len(peer))
    out = []
    for a, b in zip(lyr[:n], peer[:n]):
        if a <= 0 or b <= 0:
            continue
        out.append(a / b if better == HIGHER else b / a)
    return out


def fmt_rate(v):
    if v >= 1e6:
        return f"{v / 1e6:.3g} M/s"
    if v >= 1e3:
        return f"{v / 1e3:.3g} k/s"
    return f"{v:.3g} /s"


def fmt_us(v):
    return f"{v:.3g} us" if v >= 1 else f"{v * 1000:.3g} ns"


def fmt_ns(v):
    return f"{v:.3g} ns" if v < 1000 else f"{v / 1000:.3g} us"


def fmt_ratio(s):
    if s is None:
        return "n/a"
    return f"{s['median']:.2f} [{s['min']:.2f}-{s['max']:.2f}]"


# Each row: what, the metric, which way is better, how to print it, the lyr
# benchmark (label, name), its peers, and optional extra figures shown beside
# the values (a second metric of the same runs, e.g. processor time). A name
# may be a tuple of alternatives, the first one run taking the row.
#
# goals: what the open issues ask of the row. "ratio": the median ratio
# against the named peer (None: the best peer) must reach `need` (or pass
# it, with strict); "slowest": lyr's slowest repetition over its median must
# reach `need`; "scaling": lyr's total over its single pair must reach the
# peer's.
PP = "manual_time"
FANIN = (1, 2, 4, 8, 16)
ZMQ_NO_HWM = "ZeroMQ inproc, no HWM"
FANIN_GOALS = {
    1: [dict(kind="ratio", issue=21, peer=ZMQ_NO_HWM, need=1.3,
             text="1 poster -> 1 application at least 1.3x ZeroMQ inproc without HWM")],
    4: [dict(kind="ratio", issue=21, peer=ZMQ_NO_HWM, need=1.2,
             text="4 posters -> 1 application at least 1.2x ZeroMQ inproc without HWM")],
    8: [dict(kind="ratio", issue=21, peer=ZMQ_NO_HWM, need=1.2,
             text="8 posters -> 1 application at least 1.2x ZeroMQ inproc without HWM")],
    16: [dict(kind="ratio", issue=21, peer=ZMQ_NO_HWM, need=1.0, strict=True,
              text="16 posters -> 1 application ahead of ZeroMQ inproc without HWM")],
}
PAIRS_GOALS = {
    n: [dict(kind="scaling", issue=21, peer="ZeroMQ inproc pairs",
             text=f"{n} independent pairs scale at least as well as ZeroMQ's pairs"),
        dict(kind="ratio", issue=21, peer="ZeroMQ inproc pairs", need=1.0, strict=True,
             text=f"{n} independent pairs: total ahead of ZeroMQ's pairs")]
    for n in (4, 8)
}
ALLOCATORS = ("Glibc", "Jemalloc", "Mimalloc")
NODE_RAW = "raw TCP, writev of 64 frames"


def node_name(family, size):
    # The one-way rows of node_bench: 64 B may also run without a size argument.
    return (f"{family}/{size}", family) if size == 64 else f"{family}/{size}"


ROWS = [
    dict(what=f"mailbox, {n} writer{'s' if n > 1 else ''} -> 1 reader, 8-byte blocks", key="items_per_second",
         better=HIGHER, fmt=fmt_rate, lyr=("lyr mailbox", f"BM_LyrMailbox/writers:{n}/real_time"),
         peers=[("ZeroMQ inproc, HWM 1000", f"BM_ZmqInproc/writers:{n}/real_time"),
                ("ZeroMQ inproc, no HWM", f"BM_ZmqInprocNoHwm/writers:{n}/real_time"),
                ("pipe", f"BM_Pipe/writers:{n}/real_time")])
    for n in (1, 4, 8, 16)
] + [
    dict(what=f"mailbox with a lane per writer, {n} writer{'s' if n > 1 else ''} -> 1 reader, 8-byte blocks",
         key="items_per_second", better=HIGHER, fmt=fmt_rate,
         lyr=("lyr mailbox with lanes", f"BM_LyrLanedMailbox/writers:{n}/real_time"),
         peers=[("ZeroMQ inproc, HWM 1000", f"BM_ZmqInproc/writers:{n}/real_time"),
                ("ZeroMQ inproc, no HWM", f"BM_ZmqInprocNoHwm/writers:{n}/real_time")])
    for n in (1, 4, 8, 16)
] + [
    dict(what=f"internal lock, lock+unlock, {n} thread{'s' if n > 1 else ''}", key="items_per_second",
         better=HIGHER, fmt=fmt_rate, lyr=("lyr::Mutex", f"BM_Lock/Lyr/real_time/threads:{n}"),
         peers=[("std::mutex", f"BM_Lock/StdMutex/real_time/threads:{n}"),
                ("adaptive pthread mutex", f"BM_Lock/PthreadAdaptive/real_time/threads:{n}")])
    for n in (1, 4)
] + [
    dict(what=f"pool alloc+free pairs, {n} thread{'s' if n > 1 else ''}", key="items_per_second", better=HIGHER,
         fmt=fmt_rate, lyr=("lyr", f"BM_Pairs/Lyr/real_time/threads:{n}"),
         peers=[(p, f"BM_Pairs/{p}/real_time/threads:{n}") for p in ALLOCATORS],
         goals=[dict(kind="ratio", issue=21, peer="Jemalloc", need=1.2,
                     text=f"pool alloc+free pairs, {n} thread{'s' if n > 1 else ''}, at least 1.2x jemalloc")])
    for n in (1, 4)
] + [
    dict(what=f"cross-thread frees, {n} producer/consumer pair{'s' if n > 1 else ''}", key="items_per_second",
         better=HIGHER, fmt=fmt_rate, lyr=("lyr", f"BM_ProducerConsumer/Lyr/real_time/threads:{n}"),
         peers=[(p, f"BM_ProducerConsumer/{p}/real_time/threads:{n}") for p in ALLOCATORS],
         goals=[dict(kind="ratio", issue=21, peer=None, need=1.0, strict=True,
                     text=f"cross-thread frees, {n} pair{'s' if n > 1 else ''}, ahead of the allocators")])
    for n in (1, 4)
] + [
    dict(what=f"post -> delivery, {n} poster{'s' if n > 1 else ''} -> 1 application", key="items_per_second",
         better=HIGHER, fmt=fmt_rate, lyr=("lyr", f"BM_Lyr_Throughput/{n}/{PP}"),
         peers=[(ZMQ_NO_HWM, f"BM_Zmq_Throughput/{n}/{PP}")],
         goals=FANIN_GOALS.get(n, []) + ([dict(
             kind="slowest", issue=21, need=0.5, peer=ZMQ_NO_HWM,
             text=f"{n} poster{'s' if n > 1 else ''}: slowest repetition at least half the median")]
             if n in FANIN_GOALS else []))
    for n in FANIN
] + [
    dict(what=f"post -> delivery, {n} poster{'s' if n > 1 else ''} -> 1 application, other peers",
         key="items_per_second", better=HIGHER, fmt=fmt_rate, lyr=("lyr", f"BM_Lyr_Throughput/{n}/{PP}"),
         peers=[("ZeroMQ inproc, default HWM", f"BM_ZmqDefaultHwm_Throughput/{n}/{PP}"),
                ("CAF", f"BM_Caf_Throughput/{n}/{PP}"), ("nng inproc", f"BM_Nng_Throughput/{n}/{PP}")])
    for n in FANIN
] + [
    dict(what=f"post -> delivery, {n} poster{'s' if n > 1 else ''} -> 1 application, lanes against the single ring",
         key="items_per_second", better=HIGHER, fmt=fmt_rate, lyr=("lyr, a lane per poster", f"BM_Lyr_Throughput/{n}/{PP}"),
         peers=[("lyr, one ring (no usable counter)", f"BM_LyrRing_Throughput/{n}/{PP}")])
    for n in FANIN
] + [
    dict(what=f"{n} independent poster/application pairs, total", key="items_per_second", better=HIGHER,
         fmt=fmt_rate, lyr=("lyr", f"BM_Lyr_Pairs/{n}/{PP}"),
         peers=[("ZeroMQ inproc pairs", f"BM_Zmq_Pairs/{n}/{PP}")],
         scaling=(f"BM_Lyr_Pairs/1/{PP}", f"BM_Zmq_Pairs/1/{PP}"), goals=PAIRS_GOALS.get(n, []))
    for n in (2, 4, 8)
] + [
    # What the processors allow: a bare ring in place of lyr. Shown beside
    # the peer, with its own label, and left out of the chart's bars.
    dict(what=f"ceiling of one queue: bare shared ring, {n} posters -> 1 reader", key="items_per_second",
         better=HIGHER, fmt=fmt_rate, ceiling=True, lyr=("bare ring", f"BM_Ring_Throughput/{n}/{PP}"),
         peers=[(ZMQ_NO_HWM, f"BM_Zmq_Throughput/{n}/{PP}")])
    for n in (4, 8, 16)
] + [
    dict(what=f"ceiling of records by address: shared ring of pool records, {n} posters -> 1 reader",
         key="items_per_second", better=HIGHER, fmt=fmt_rate, ceiling=True,
         lyr=("ring of records", f"BM_RecordRing_Throughput/{n}/{PP}"),
         peers=[(ZMQ_NO_HWM, f"BM_Zmq_Throughput/{n}/{PP}")])
    for n in (4, 8, 16)
] + [
    dict(what=f"post -> delivery, {n} posters, against that ring of records", key="items_per_second",
         better=HIGHER, fmt=fmt_rate, lyr=("lyr", f"BM_Lyr_Throughput/{n}/{PP}"),
         peers=[("ring of records", f"BM_RecordRing_Throughput/{n}/{PP}")])
    for n in (4, 8, 16)
] + [
    dict(what=f"ceiling of pairs: {n} bare rings side by side, total", key="items_per_second", better=HIGHER,
         fmt=fmt_rate, ceiling=True, lyr=("bare rings", f"BM_Ring_Pairs/{n}/{PP}"),
         peers=[("ZeroMQ inproc pairs", f"BM_Zmq_Pairs/{n}/{PP}")],
         scaling=(f"BM_Ring_Pairs/1/{PP}", f"BM_Zmq_Pairs/1/{PP}"))
    for n in (4, 8)
] + [
    dict(what="in-process round trip (lyr spins before sleeping)", key="median_rt_us", better=LOWER, fmt=fmt_us,
         lyr=("lyr", f"BM_Lyr_PingPong/{PP}"),
         peers=[("CAF", f"BM_Caf_PingPong/{PP}"), ("ZeroMQ inproc", f"BM_Zmq_PingPong/{PP}"),
                ("nng inproc", f"BM_Nng_PingPong/{PP}")],
         extra=("cpu_us_per_rt", "CPU"),
         goals=[dict(kind="ratio", issue=21, peer="CAF", need=1.2,
                     text="in-process round trip at least 1.2x CAF's request/response in time")]),
    dict(what="in-process round trip, CPU per round trip", key="cpu_us_per_rt", better=LOWER, fmt=fmt_us,
         lyr=("lyr", f"BM_Lyr_PingPong/{PP}"),
         peers=[("CAF", f"BM_Caf_PingPong/{PP}"), ("ZeroMQ inproc", f"BM_Zmq_PingPong/{PP}"),
                ("nng inproc", f"BM_Nng_PingPong/{PP}")],
         goals=[dict(kind="ratio", issue=21, peer="CAF", need=1.0,
                     text="in-process round trip: no more CPU per round trip than CAF's")]),
    dict(what="in-process round trip, lyr blocking only", key="median_rt_us", better=LOWER,
         fmt=fmt_us, lyr=("lyr blocking", f"BM_LyrBlocking_PingPong/{PP}"),
         peers=[("ZeroMQ inproc", f"BM_Zmq_PingPong_BesideBlocking/{PP}"),
                ("nng inproc", f"BM_Nng_PingPong_BesideBlocking/{PP}")],
         extra=("cpu_us_per_rt", "CPU")),
    dict(what="one LyrLog producer, every record queued (ns/call)", key="time_ns", better=LOWER, fmt=fmt_ns,
         lyr=("lyr, screen", "BM_LyrLog_Screen/real_time/threads:1"),
         peers=[("fprintf to /dev/null under a mutex", "BM_FprintfMutex_DevNull/real_time/threads:1"),
                ("fprintf to a file under a mutex", "BM_FprintfMutex_File/real_time/threads:1")],
         extra=("dropped%", "% dropped"),
         goals=[dict(kind="ratio", issue=21, peer="fprintf to /dev/null under a mutex", need=1.2,
                     text="one LyrLog producer, every record queued, at least 1.2x fprintf under a mutex")]),
    dict(what="one LyrLog producer, every record queued, against spdlog (ns/call)", key="time_ns", better=LOWER,
         fmt=fmt_ns, lyr=("lyr, screen", "BM_LyrLog_Screen/real_time/threads:1"),
         peers=[("spdlog async, null sink", "BM_SpdlogAsync_Null/real_time/threads:1")],
         extra=("dropped%", "% dropped")),
    dict(what="one LyrLog producer to a file, flooding (ns/call)", key="time_ns", better=LOWER, fmt=fmt_ns,
         lyr=("lyr, file", "BM_LyrLog_File/real_time/threads:1"),
         peers=[("fprintf to a file under a mutex", "BM_FprintfMutex_File/real_time/threads:1"),
                ("spdlog async", "BM_SpdlogAsync_File/real_time/threads:1")],
         extra=("dropped%", "% dropped")),
    dict(what="log records to a file, nothing dropped", key="items_per_second", better=HIGHER, fmt=fmt_rate,
         lyr=("lyr log task", "BM_LyrLog_FileThroughput/real_time"),
         peers=[("spdlog async, default buffering", "BM_SpdlogAsync_FileThroughput/real_time"),
                ("spdlog async, flush each", "BM_SpdlogAsync_FileThroughput_FlushEach/real_time")]),
    dict(what="timer arm", key="items_per_second", better=HIGHER, fmt=fmt_rate,
         lyr=("lyr", "BM_Arm_Lyr/iterations:3"),
         peers=[("libuv", "BM_Arm_Libuv/iterations:3"), ("asio", "BM_Arm_Asio/iterations:3")]),
    dict(what="timer kill", key="items_per_second", better=HIGHER, fmt=fmt_rate,
         lyr=("lyr", "BM_Kill_Lyr/iterations:3"),
         peers=[("libuv", "BM_Kill_Libuv/iterations:3"), ("asio", "BM_Kill_Asio/iterations:3")]),
] + [
    dict(what=f"node one-way, {label}, against batched raw TCP", key="items_per_second", better=HIGHER,
         fmt=fmt_rate, lyr=("lyr", f"BM_Stream_Lyr/{size}"),
         peers=[(NODE_RAW, f"BM_Stream_RawTcpBatched/{size}")],
         extra=("cpu_us_per_msg", "CPU"),
         goals=[dict(kind="ratio", issue=20, peer=NODE_RAW, need=need,
                     text=f"node one-way, {label}, at least {need}x raw TCP given its best")])
    for size, label, need in ((64, "64 B", 0.8), (1024, "1 KB", 0.9), (16384, "16 KB", 0.9))
] + [
    dict(what="node one-way, 64 B, CPU of both processes per message", key="cpu_us_per_msg", better=LOWER,
         fmt=fmt_us, lyr=("lyr", "BM_Stream_Lyr/64"),
         peers=[(NODE_RAW, "BM_Stream_RawTcpBatched/64")],
         goals=[dict(kind="ratio", issue=20, peer=NODE_RAW, need=0.5,
                     text="node one-way, 64 B: CPU per message at most 2x raw TCP's (ratio at least 0.5)")]),
    dict(what="node one-way, 64 B, batches of 10000, against batched raw TCP", key="items_per_second",
         better=HIGHER, fmt=fmt_rate, lyr=("lyr", node_name("BM_Throughput_Lyr", 64)),
         peers=[(NODE_RAW, node_name("BM_Throughput_RawTcpBatched", 64))], extra=("cpu_us_per_msg", "CPU")),
    dict(what="node one-way, 64 B, against raw TCP with one send per message", key="items_per_second",
         better=HIGHER, fmt=fmt_rate, lyr=("lyr", node_name("BM_Throughput_Lyr", 64)),
         peers=[("raw TCP, send per message", node_name("BM_Throughput_RawTcpSendPerMessage", 64))],
         extra=("cpu_us_per_msg", "CPU")),
    dict(what="node one-way, 64 B, against messaging peers", key="items_per_second", better=HIGHER, fmt=fmt_rate,
         lyr=("lyr", node_name("BM_Throughput_Lyr", 64)),
         peers=[("ZeroMQ tcp", node_name("BM_Throughput_ZeroMQ", 64)),
                ("nng tcp", node_name("BM_Throughput_Nng", 64))],
         extra=("cpu_us_per_msg", "CPU")),
    dict(what="node round trip (LyrSend), 64 B", key="time_us", better=LOWER, fmt=fmt_us,
         lyr=("lyr", "BM_RoundTrip_Lyr/min_time:0.500/real_time"),
         peers=[("raw TCP", "BM_RoundTrip_RawTcp/min_time:0.500/real_time"),
                ("ZeroMQ tcp", "BM_RoundTrip_ZeroMQ/min_time:0.500/real_time"),
                ("nng tcp", "BM_RoundTrip_Nng/min_time:0.500/real_time")],
         extra=("cpu_us_per_msg", "CPU"),
         goals=[dict(kind="ratio", issue=20, peer="raw TCP", need=1.0,
                     text="node round trip (LyrSend) at least as fast as raw TCP send/recv")]),
    dict(what="node round trip, CPU of both processes per round trip", key="cpu_us_per_msg", better=LOWER,
         fmt=fmt_us, lyr=("lyr", "BM_RoundTrip_Lyr/min_time:0.500/real_time"),
         peers=[("raw TCP", "BM_RoundTrip_RawTcp/min_time:0.500/real_time"),
                ("ZeroMQ tcp", "BM_RoundTrip_ZeroMQ/min_time:0.500/real_time"),
                ("nng tcp", "BM_RoundTrip_Nng/min_time:0.500/real_time")],
         goals=[dict(kind="ratio", issue=20, peer="raw TCP", need=0.5,
                     text="node round trip: CPU at most 2x raw TCP's (ratio at least 0.5)")]),
    dict(what="TLS 1.3 one-way, 64-byte frames, 64 per write", key="items_per_second", better=HIGHER,
         fmt=fmt_rate, lyr=("lyr TLS session", "BM_Tls_LyrSession/min_time:0.500/real_time"),
         peers=[("raw OpenSSL, same batching", "BM_Tls_RawOpenSslBatched/64/min_time:0.500/real_time")]),
    dict(what="node one-way over TLS 1.3, 64 B (103-byte frames)", key="items_per_second", better=HIGHER,
         fmt=fmt_rate, lyr=("lyr secure node", "BM_Tls_NodeOneWay/1/min_time:0.500/real_time"),
         peers=[("raw OpenSSL, 103-byte frames, 64 per write", "BM_Tls_RawOpenSslBatched/103/min_time:0.500/real_time"),
                ("lyr plain node, same path", "BM_Tls_NodeOneWay/0/min_time:0.500/real_time")],
         goals=[dict(kind="ratio", issue=22, peer="raw OpenSSL, 103-byte frames, 64 per write", need=0.8,
                     text="node one-way over TLS at least 0.8x a raw TLS socket pair with the same batching")]),
]


def with_extra(row, runs, name, value_text):
    extra = row.get("extra")
    if not extra:
        return value_text
    xs = values(runs, name, extra[0])
    if not xs:
        return value_text
    m = statistics.median(xs)
    if extra[0].startswith("cpu"):
        return f"{value_text}, {extra[1]} {fmt_us(m)}"
    return f"{value_text}, {m:.2g} {extra[1]}"


def build_rows(runs):
    table = []
    for row in ROWS:
        lyr_label, lyr_name = row["lyr"]
        lyr_name = resolve(runs, lyr_name)
        lyr_vals = values(runs, lyr_name, row["key"])
        entry = {"what": row["what"], "better": row["better"], "metric": row["key"],
                 "lyr": {"label": lyr_label, "benchmark": lyr_name, **(spread(lyr_vals) or {})},
                 "peers": []}
        best = None
        for label, name in row["peers"]:
            name = resolve(runs, name)
            pv = values(runs, name, row["key"])
            if not pv:
                continue
            s = spread(pv)
            rs = spread(ratios(lyr_vals, pv, row["better"]))
            peer = {"label": label, "benchmark": name, **s, "ratio": rs}
            entry["peers"].append(peer)
            better_than_best = best is None or (
                s["median"] > best["median"] if row["better"] == HIGHER else s["median"] < best["median"])
            if better_than_best:
                best = peer
        entry["best_peer"] = best["label"] if best else None
        if not lyr_vals:
            entry["lyr_text"] = "not run"
        else:
            entry["lyr_text"] = with_extra(row, runs, lyr_name, row["fmt"](entry["lyr"]["median"]))
            if row.get("ceiling"):
                entry["ceiling"] = True
                entry["lyr_text"] = f"{lyr_label}: {entry['lyr_text']}"
        if "scaling" in row and lyr_vals:
            one_lyr, one_peer = row["scaling"]
            ls = spread(ratios(lyr_vals, values(runs, one_lyr, row["key"]), HIGHER))
            entry["lyr_scaling"] = ls
            if ls:
                entry["lyr_text"] += f" ({ls['median']:.2f}x one {'ring' if row.get('ceiling') else 'pair'})"
            if best:
                ps = spread(ratios(values(runs, best["benchmark"], row["key"]), values(runs, one_peer, row["key"]),
                                   HIGHER))
                best["scaling"] = ps
        if best:
            text = with_extra(row, runs, best["benchmark"], row["fmt"](best["median"]))
            if best.get("scaling"):
                text += f" ({best['scaling']['median']:.2f}x one pair)"
            entry["best_text"] = f"{best['label']} {text}"
            entry["ratio"] = best["ratio"]
        else:
            entry["best_text"] = "not run"
            entry["ratio"] = None
        entry["goals"] = row.get("goals", [])
        table.append(entry)
    return table


def peer_text(row, runs, peer):
    return f"{peer['label']} " + with_extra(row, runs, peer["benchmark"], row["fmt"](peer["median"]))


def slowest_share(xs, better):
    """The slowest repetition against the median: min/median for rates,
    median/max for times."""
    if not xs:
        return None
    m = statistics.median(xs)
    return min(xs) / m if better == HIGHER else m / max(xs)


def build_goals(table, runs):
    """One line per goal of the rows: lyr, the goal's peer, the figure the
    goal is judged on (median [min-max] over the repetitions) and whether
    its median reaches the goal."""
    rows_by_what = {r["what"]: r for r in ROWS}
    out = []
    for e in table:
        row = rows_by_what[e["what"]]
        for g in e["goals"]:
            peer = next((p for p in e["peers"] if p["label"] == g.get("peer")), None) if g.get("peer") else None
            if g.get("peer") is None and e["peers"]:
                peer = next(p for p in e["peers"] if p["label"] == e["best_peer"])
            goal = {"issue": g["issue"], "goal": g["text"], "row": e["what"], "kind": g["kind"],
                    "lyr_text": e["lyr_text"], "peer_text": peer_text(row, runs, peer) if peer else "not run",
                    "figure": None, "figure_text": "n/a", "met": None}
            if g["kind"] == "ratio" and peer and peer["ratio"]:
                goal["figure"] = peer["ratio"]
                goal["figure_text"] = fmt_ratio(peer["ratio"])
                m = peer["ratio"]["median"]
                goal["met"] = m > g["need"] if g.get("strict") else m >= g["need"]
                goal["need_text"] = (f"> {g['need']:g}" if g.get("strict") else f">= {g['need']:g}")
            elif g["kind"] == "slowest":
                lyr_vals = values(runs, e["lyr"]["benchmark"], e["metric"])
                share = slowest_share(lyr_vals, e["better"])
                if share is not None:
                    goal["figure"] = {"slowest_over_median": share, "n": len(lyr_vals)}
                    slowest = min(lyr_vals) if e["better"] == HIGHER else max(lyr_vals)
                    goal["lyr_text"] = (f"slowest of {len(lyr_vals)} {row['fmt'](slowest)}, "
                                        f"median {row['fmt'](statistics.median(lyr_vals))}")
                    goal["figure_text"] = f"{share:.2f} of the median"
                    goal["met"] = share >= g["need"]
                    goal["need_text"] = f">= {g['need']:g} of the median"
                    if peer:
                        ps = slowest_share(values(runs, peer["benchmark"], e["metric"]), e["better"])
                        if ps is not None:
                            goal["peer_text"] = f"{peer['label']} {ps:.2f} of its median"
            elif g["kind"] == "scaling" and peer and e.get("lyr_scaling") and peer.get("scaling"):
                ls, ps = e["lyr_scaling"], peer["scaling"]
                goal["figure"] = {"lyr": ls, "peer": ps}
                goal["lyr_text"] = f"{fmt_ratio(ls).replace(' [', 'x one pair [')}"
                goal["peer_text"] = f"{peer['label']} {fmt_ratio(ps).replace(' [', 'x one pair [')}"
                goal["figure_text"] = f"{ls['median'] / ps['median']:.2f} of ZeroMQ's scaling"
                goal["met"] = ls["median"] >= ps["median"]
                goal["need_text"] = ">= 1 of the peer's scaling"
            goal.setdefault("need_text", "")
            out.append(goal)
    out.sort(key=lambda x: x["issue"])
    return out


def met_text(g):
    return "not run" if g["met"] is None else ("met" if g["met"] else "not met")


def markdown(table, goals, header):
    lines = header + ["", "| what | lyr | best peer | ratio, median [min-max] |", "|---|---|---|---|"]
    for e in table:
        lines.append(f"| {e['what']} | {e['lyr_text']} | {e['best_text']} | {fmt_ratio(e['ratio'])} |")
    if goals:
        lines += ["", "Goals of the open issues, judged on the median over the repetitions:", "",
                  "| issue | goal | lyr | peer | ratio, median [min-max] | needed | |",
                  "|---|---|---|---|---|---|---|"]
        for g in goals:
            lines.append(f"| {g['issue']} | {g['goal']} | {g['lyr_text']} | {g['peer_text']} | {g['figure_text']} "
                         f"| {g['need_text']} | {met_text(g)} |")
    return "\n".join(lines) + "\n"


def terminal(table):
    cols = [("what", "what"), ("lyr", "lyr_text"), ("best peer", "best_text"), ("ratio [min-max]", None)]
    rows = [[e["what"], e["lyr_text"], e["best_text"], fmt_ratio(e["ratio"])] for e in table]
    return columns(cols, rows)


def terminal_goals(goals):
    cols = [("issue", None), ("goal", None), ("lyr", None), ("peer", None), ("figure", None), ("needed", None),
            ("", None)]
    rows = [[str(g["issue"]), g["goal"], g["lyr_text"], g["peer_text"], g["figure_text"], g["need_text"],
             met_text(g)] for g in goals]
    return columns(cols, rows)


def columns(cols, rows):
    widths = [max(len(c[0]), *(len(r[i]) for r in rows)) for i, c in enumerate(cols)]
    out = ["  ".join(c[0].ljust(w) for c, w in zip(cols, widths)), "  ".join("-" * w for w in widths)]
    for r in rows:
        out.append("  ".join(v.ljust(w) for v, w in zip(r, widths)))
    return "\n".join(out)


def chart(table, runs, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        import matplotlib.ticker
    except ImportError:
        print("report: matplotlib is missing (python3-matplotlib); no chart drawn", file=sys.stderr)
        return False
    rated = [e for e in table if e["ratio"] and not e.get("ceiling")]
    top = max(4.0, 0.21 * len(rated))  # inches: one readable label per row
    fig = plt.figure(figsize=(15, top + 5))
    grid = fig.add_gridspec(2, 2, height_ratios=[top, 5])

    ax = fig.add_subplot(grid[0, :])
    ys = list(range(len(rated)))[::-1]
    med = [e["ratio"]["median"] for e in rated]
    lows = [e["ratio"]["min"] for e in rated]
    highs = [e["ratio"]["max"] for e in rated]
    colors = ["tab:green" if m >= 1 else "tab:red" for m in med]
    # Bars grow from 1 (even) to the left when lyr is behind, to the right
    # when it is ahead; the whiskers are the spread of the repetitions.
    ax.barh(ys, [m - 1 for m in med], left=1, color=colors, alpha=0.75, height=0.7)
    ax.errorbar(med, ys, xerr=[[m - lo for m, lo in zip(med, lows)], [hi - m for m, hi in zip(med, highs)]],
                fmt="none", ecolor="black", capsize=3, linewidth=1)
    ax.set_yticks(ys)
    ax.set_yticklabels([f"{e['what']}  (vs {e['best_peer']})" for e in rated], fontsize=8)
    ax.set_xscale("log")
    lo_lim = min(0.1, min(lows) / 1.3)
    hi_lim = max(10.0, max(highs) * 1.6)
    ax.set_xlim(lo_lim, hi_lim)
    ticks = [t for t in (0.1, 0.2, 0.5, 1, 2, 5, 10, 20, 50, 100) if lo_lim <= t <= hi_lim]
    ax.set_xticks(ticks)
    ax.set_xticklabels([f"{t:g}" for t in ticks])
    ax.xaxis.set_minor_formatter(matplotlib.ticker.NullFormatter())
    ax.axvline(1.0, color="black", linewidth=1)
    ax.grid(axis="x", alpha=0.3)
    ax.set_xlabel("ratio to the best peer: median, whiskers [min-max] of the repetitions "
                  "(log scale; right of 1: lyr ahead, left: lyr behind)")
    ax.set_title("lyr against its best peer")
    for y, m, lo, hi in zip(ys, med, lows, highs):
        if m >= 1:
            ax.text(hi * 1.06, y, f"{m:.2f}", va="center", ha="left", fontsize=7)
        else:
            ax.text(lo / 1.06, y, f"{m:.2f}", va="center", ha="right", fontsize=7)

    def curve(axis, name_fmt, label, style, counts=FANIN):
        xs, meds, los, his = [], [], [], []
        for n in counts:
            v = values(runs, name_fmt.format(n=n), "items_per_second")
            if not v:
                continue
            xs.append(n)
            meds.append(statistics.median(v) / 1e6)
            los.append(min(v) / 1e6)
            his.append(max(v) / 1e6)
        if xs:
            axis.plot(xs, meds, style, label=label)
            axis.fill_between(xs, los, his, alpha=0.15)
        return xs, meds

    ax2 = fig.add_subplot(grid[1, 0])
    curve(ax2, "BM_Lyr_Throughput/{n}/" + PP, "lyr (LyrPostMsg)", "o-")
    curve(ax2, "BM_Zmq_Throughput/{n}/" + PP, "ZeroMQ inproc PUSH/PULL, no HWM", "s-")
    curve(ax2, "BM_ZmqDefaultHwm_Throughput/{n}/" + PP, "ZeroMQ inproc PUSH/PULL, default HWM", "s:")
    curve(ax2, "BM_Caf_Throughput/{n}/" + PP, "CAF anon_send", "^-")
    curve(ax2, "BM_Ring_Throughput/{n}/" + PP, "bare shared ring (the ceiling of one queue)", "k--")
    curve(ax2, "BM_RecordRing_Throughput/{n}/" + PP, "shared ring of pool records (the ceiling by address)", "k:")
    nng = values(runs, "BM_Nng_Throughput/1/" + PP, "items_per_second")
    nng_note = f" (about {fmt_rate(statistics.median(nng))})" if nng else ""
    curve(ax2, "BM_Nng_Throughput/{n}/" + PP, "nng inproc push/pull" + nng_note, "v-")
    ax2.set_xscale("log", base=2)
    ax2.set_yscale("log")
    ax2.yaxis.set_major_formatter(matplotlib.ticker.FuncFormatter(lambda v, _: f"{v:g}"))
    ax2.yaxis.set_minor_formatter(matplotlib.ticker.FuncFormatter(
        lambda v, _: f"{v:g}" if f"{v:g}"[0] in "25" else ""))
    ax2.set_xticks(list(FANIN))
    ax2.set_xticklabels([str(n) for n in FANIN])
    ax2.set_xlabel("posting tasks -> 1 receiver")
    ax2.set_ylabel("messages per second (millions)")
    ax2.set_title("post -> delivery, 32 B (median, band: min-max)")
    ax2.legend(fontsize=8)
    ax2.grid(alpha=0.3)

    ax3 = fig.add_subplot(grid[1, 1])
    # Scaling: each one's total over its own single pair, medians.
    for name, label, style in (("BM_Lyr_Pairs/{n}/" + PP, "lyr pairs", "o-"),
                               ("BM_Zmq_Pairs/{n}/" + PP, "ZeroMQ inproc pairs", "s-"),
                               ("BM_Ring_Pairs/{n}/" + PP, "bare rings, nothing shared (the ceiling)", "k--")):
        xs, meds = [], []
        for n in (1, 2, 4, 8):
            v = values(runs, name.format(n=n), "items_per_second")
            if v:
                xs.append(n)
                meds.append(statistics.median(v))
        if xs and xs[0] == 1:
            ax3.plot(xs, [m / meds[0] for m in meds], style, label=label)
    ax3.plot([1, 8], [1, 8], ":", color="grey", label="linear")
    ax3.set_xscale("log", base=2)
    ax3.set_yscale("log", base=2)
    ax3.set_xticks([1, 2, 4, 8])
    ax3.set_xticklabels(["1", "2", "4", "8"])
    ax3.set_yticks([1, 2, 4, 8, 16])
    ax3.set_yticklabels(["1x", "2x", "4x", "8x", "16x"])
    ax3.set_xlabel("independent poster/receiver pairs")
    ax3.set_ylabel("total throughput over one pair (medians)")
    ax3.set_title("independent pairs in one process: scaling")
    ax3.legend(fontsize=8)
    ax3.grid(alpha=0.3)

    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)
    return True


# Fields of Google Benchmark's runs that the name and the list already say.
REDUNDANT_KEYS = ("name", "run_name", "run_type", "repetitions", "family_index", "per_family_instance_index")


def main():
    if len(sys.argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    results_dir, out_md, out_json, out_png = sys.argv[1:]
    runs, contexts, loads = load(results_dir)
    table = build_rows(runs)
    goals = build_goals(table, runs)
    ctx = next(iter(contexts.values()), {})
    counts = sorted({len(v) for v in runs.values() if len(v) > 1})
    reps = " or ".join(str(c) for c in counts) if counts else "1"
    load_text = f"{min(loads):.1f} to {max(loads):.1f}" if loads else "not recorded"
    header = [
        "# Benchmark results",
        "",
        f"Run of {ctx.get('date', '?')[:16].replace('T', ' ')} UTC on {ctx.get('num_cpus', '?')} processors, "
        f"{reps} repetitions per benchmark, interleaved at random within each program; "
        f"load average (1 min) {load_text} while it ran (a shared machine). "
        "Values are medians; a ratio is taken repetition by repetition against the best peer "
        "(above 1: lyr ahead) and shown as median [min-max].",
    ]
    md = markdown(table, goals, header)
    with open(out_md, "w") as f:
        f.write(md)
    raw = {
        "context": ctx,
        "load_averages": loads,
        "rows": table,
        "goals": goals,
        "benchmarks": {name: [{k: r[k] for k in r if k not in REDUNDANT_KEYS} for r in rs]
                       for name, rs in runs.items()},
    }
    with open(out_json, "w") as f:
        json.dump(raw, f, indent=1)
    drew = chart(table, runs, out_png)
    print()
    print(f"{header[-1]}")
    print()
    print(terminal(table))
    print()
    if goals:
        print(terminal_goals(goals))
        print()
    print(f"written: {out_md}, {out_json}" + (f", {out_png}" if drew else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
