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


def values(runs, name, key):
    return [v for v in (metric(r, key) for r in runs.get(name, [])) if v is not None]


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
# the values (a second metric of the same runs, e.g. processor time).
PP = "manual_time"
ROWS = [
    dict(what="mailbox, 1 writer -> 1 reader, 8-byte blocks", key="items_per_second", better=HIGHER, fmt=fmt_rate,
         lyr=("lyr mailbox", "BM_LyrMailbox/writers:1/real_time"),
         peers=[("ZeroMQ inproc", "BM_ZmqInproc/writers:1/real_time"), ("pipe", "BM_Pipe/writers:1/real_time")]),
    dict(what="mailbox, 4 writers -> 1 reader", key="items_per_second", better=HIGHER, fmt=fmt_rate,
         lyr=("lyr mailbox", "BM_LyrMailbox/writers:4/real_time"),
         peers=[("ZeroMQ inproc", "BM_ZmqInproc/writers:4/real_time"), ("pipe", "BM_Pipe/writers:4/real_time")]),
    dict(what="pool alloc+free pairs, 1 thread", key="items_per_second", better=HIGHER, fmt=fmt_rate,
         lyr=("lyr", "BM_Pairs/Lyr/real_time/threads:1"),
         peers=[(p, f"BM_Pairs/{p}/real_time/threads:1") for p in ("Glibc", "Jemalloc", "Mimalloc")]),
    dict(what="pool alloc+free pairs, 4 threads", key="items_per_second", better=HIGHER, fmt=fmt_rate,
         lyr=("lyr", "BM_Pairs/Lyr/real_time/threads:4"),
         peers=[(p, f"BM_Pairs/{p}/real_time/threads:4") for p in ("Glibc", "Jemalloc", "Mimalloc")]),
    dict(what="cross-thread frees, 1 producer/consumer pair", key="items_per_second", better=HIGHER, fmt=fmt_rate,
         lyr=("lyr", "BM_ProducerConsumer/Lyr/real_time/threads:1"),
         peers=[(p, f"BM_ProducerConsumer/{p}/real_time/threads:1") for p in ("Glibc", "Jemalloc", "Mimalloc")]),
    dict(what="cross-thread frees, 4 producer/consumer pairs", key="items_per_second", better=HIGHER, fmt=fmt_rate,
         lyr=("lyr", "BM_ProducerConsumer/Lyr/real_time/threads:4"),
         peers=[(p, f"BM_ProducerConsumer/{p}/real_time/threads:4") for p in ("Glibc", "Jemalloc", "Mimalloc")]),
] + [
    dict(what=f"post -> delivery, {n} poster{'s' if n > 1 else ''} -> 1 application", key="items_per_second",
         better=HIGHER, fmt=fmt_rate, lyr=("lyr", f"BM_Lyr_Throughput/{n}/{PP}"),
         peers=[("ZeroMQ inproc", f"BM_Zmq_Throughput/{n}/{PP}"), ("CAF", f"BM_Caf_Throughput/{n}/{PP}"),
                ("nng inproc", f"BM_Nng_Throughput/{n}/{PP}")])
    for n in (1, 2, 4, 8)
] + [
    dict(what=f"{n} independent poster/application pairs, total", key="items_per_second", better=HIGHER,
         fmt=fmt_rate, lyr=("lyr", f"BM_Lyr_Pairs/{n}/{PP}"),
         peers=[("ZeroMQ inproc pairs", f"BM_Zmq_Pairs/{n}/{PP}")],
         scaling=(f"BM_Lyr_Pairs/1/{PP}", f"BM_Zmq_Pairs/1/{PP}"))
    for n in (2, 4, 8)
] + [
    # What the processors allow: a bare ring in place of lyr. Shown beside
    # the peer, with its own label, and left out of the chart's bars.
    dict(what=f"ceiling of one queue: bare shared ring, {n} posters -> 1 reader", key="items_per_second",
         better=HIGHER, fmt=fmt_rate, ceiling=True, lyr=("bare ring", f"BM_Ring_Throughput/{n}/{PP}"),
         peers=[("ZeroMQ inproc", f"BM_Zmq_Throughput/{n}/{PP}")])
    for n in (4, 8)
] + [
    dict(what=f"ceiling of records by address: shared ring of pool records, {n} posters -> 1 reader",
         key="items_per_second", better=HIGHER, fmt=fmt_rate, ceiling=True,
         lyr=("ring of records", f"BM_RecordRing_Throughput/{n}/{PP}"),
         peers=[("ZeroMQ inproc", f"BM_Zmq_Throughput/{n}/{PP}")])
    for n in (4, 8)
] + [
    dict(what=f"post -> delivery, {n} posters, against that ring of records", key="items_per_second",
         better=HIGHER, fmt=fmt_rate, lyr=("lyr", f"BM_Lyr_Throughput/{n}/{PP}"),
         peers=[("ring of records", f"BM_RecordRing_Throughput/{n}/{PP}")])
    for n in (4, 8)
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
         extra=("cpu_us_per_rt", "CPU")),
    dict(what="in-process round trip, CPU per round trip", key="cpu_us_per_rt", better=LOWER, fmt=fmt_us,
         lyr=("lyr", f"BM_Lyr_PingPong/{PP}"),
         peers=[("CAF", f"BM_Caf_PingPong/{PP}"), ("ZeroMQ inproc", f"BM_Zmq_PingPong/{PP}"),
                ("nng inproc", f"BM_Nng_PingPong/{PP}")]),
    dict(what="in-process round trip, lyr blocking only", key="median_rt_us", better=LOWER,
         fmt=fmt_us, lyr=("lyr blocking", f"BM_LyrBlocking_PingPong/{PP}"),
         peers=[("ZeroMQ inproc", f"BM_Zmq_PingPong_BesideBlocking/{PP}"),
                ("nng inproc", f"BM_Nng_PingPong_BesideBlocking/{PP}")],
         extra=("cpu_us_per_rt", "CPU")),
    dict(what="one LyrLog producer, every record queued (ns/call)", key="time_ns", better=LOWER, fmt=fmt_ns,
         lyr=("lyr, screen", "BM_LyrLog_Screen/real_time/threads:1"),
         peers=[("fprintf under a mutex", "BM_FprintfMutex_File/real_time/threads:1"),
                ("spdlog async", "BM_SpdlogAsync_Null/real_time/threads:1")],
         extra=("dropped%", "% dropped")),
    dict(what="one LyrLog producer to a file, flooding (ns/call)", key="time_ns", better=LOWER, fmt=fmt_ns,
         lyr=("lyr, file", "BM_LyrLog_File/real_time/threads:1"),
         peers=[("fprintf under a mutex", "BM_FprintfMutex_File/real_time/threads:1"),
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
    dict(what="node one-way, 64 B, against batched raw TCP", key="items_per_second", better=HIGHER, fmt=fmt_rate,
         lyr=("lyr", "BM_Throughput_Lyr/min_time:0.500/real_time"),
         peers=[("raw TCP, writev of 64 frames", "BM_Throughput_RawTcpBatched/min_time:0.500/real_time"),
                ("raw TCP, send per message", "BM_Throughput_RawTcpSendPerMessage/min_time:0.500/real_time")],
         extra=("cpu_us_per_msg", "CPU")),
    dict(what="node one-way, 64 B, against messaging peers", key="items_per_second", better=HIGHER, fmt=fmt_rate,
         lyr=("lyr", "BM_Throughput_Lyr/min_time:0.500/real_time"),
         peers=[("ZeroMQ tcp", "BM_Throughput_ZeroMQ/min_time:0.500/real_time"),
                ("nng tcp", "BM_Throughput_Nng/min_time:0.500/real_time")],
         extra=("cpu_us_per_msg", "CPU")),
    dict(what="node round trip (LyrSend), 64 B", key="time_us", better=LOWER, fmt=fmt_us,
         lyr=("lyr", "BM_RoundTrip_Lyr/min_time:0.500/real_time"),
         peers=[("raw TCP", "BM_RoundTrip_RawTcp/min_time:0.500/real_time"),
                ("ZeroMQ tcp", "BM_RoundTrip_ZeroMQ/min_time:0.500/real_time"),
                ("nng tcp", "BM_RoundTrip_Nng/min_time:0.500/real_time")],
         extra=("cpu_us_per_msg", "CPU")),
    dict(what="node round trip, CPU of both processes per round trip", key="cpu_us_per_msg", better=LOWER,
         fmt=fmt_us, lyr=("lyr", "BM_RoundTrip_Lyr/min_time:0.500/real_time"),
         peers=[("raw TCP", "BM_RoundTrip_RawTcp/min_time:0.500/real_time"),
                ("ZeroMQ tcp", "BM_RoundTrip_ZeroMQ/min_time:0.500/real_time"),
                ("nng tcp", "BM_RoundTrip_Nng/min_time:0.500/real_time")]),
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
        lyr_vals = values(runs, lyr_name, row["key"])
        entry = {"what": row["what"], "better": row["better"], "metric": row["key"],
                 "lyr": {"label": lyr_label, "benchmark": lyr_name, **(spread(lyr_vals) or {})},
                 "peers": []}
        best = None
        for label, name in row["peers"]:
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
        table.append(entry)
    return table


def markdown(table, header):
    lines = header + ["", "| what | lyr | best peer | ratio, median [min-max] |", "|---|---|---|---|"]
    for e in table:
        lines.append(f"| {e['what']} | {e['lyr_text']} | {e['best_text']} | {fmt_ratio(e['ratio'])} |")
    return "\n".join(lines) + "\n"


def terminal(table):
    cols = [("what", "what"), ("lyr", "lyr_text"), ("best peer", "best_text"), ("ratio [min-max]", None)]
    rows = [[e["what"], e["lyr_text"], e["best_text"], fmt_ratio(e["ratio"])] for e in table]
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
    fig = plt.figure(figsize=(15, 11))
    grid = fig.add_gridspec(2, 2, height_ratios=[1.35, 1])

    ax = fig.add_subplot(grid[0, :])
    rated = [e for e in table if e["ratio"] and not e.get("ceiling")]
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

    def curve(axis, name_fmt, label, style, counts=(1, 2, 4, 8)):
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
    curve(ax2, "BM_Zmq_Throughput/{n}/" + PP, "ZeroMQ inproc PUSH/PULL", "s-")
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
    ax2.set_xticks([1, 2, 4, 8])
    ax2.set_xticklabels(["1", "2", "4", "8"])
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
    ax3.set_yticks([1, 2, 4, 8])
    ax3.set_yticklabels(["1x", "2x", "4x", "8x"])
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
    md = markdown(table, header)
    with open(out_md, "w") as f:
        f.write(md)
    raw = {
        "context": ctx,
        "load_averages": loads,
        "rows": table,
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
    print(f"written: {out_md}, {out_json}" + (f", {out_png}" if drew else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
