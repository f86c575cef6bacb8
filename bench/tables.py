#!/usr/bin/env python3
"""Tables of the benchmark scripts.

usage:
  tables.py medians RAW_TSV          run.sh's per-round rows -> one row per target, scenario
                                     and connection count: the median of each figure over
                                     the rounds; errors, non2xx and log_errors are summed
  tables.py combine OUT_DIR          all.sh: the markdown summary of run/, allocs/,
                                     syscalls/ and idle/ under OUT_DIR
"""
import csv
import os
import statistics
import sys

SUMMED = {"errors", "non2xx", "log_errors"}
KEYS = ("target", "scenario", "conns")
PINNED_ORDER = ["quorvia-before", "quorvia", "nginx", "nginx-pool512", "haproxy",
                "haproxy-default", "upstream"]


def read_tsv(path):
    if not os.path.exists(path):
        return []
    with open(path, newline="") as f:
        return list(csv.DictReader(f, delimiter="\t"))


def num(v):
    try:
        return float(v)
    except (TypeError, ValueError):
        return None


def fmt(v):
    if v is None:
        return "-"
    if abs(v) >= 100 or v == int(v):
        return "%.0f" % v
    return "%.1f" % v if abs(v) >= 10 else "%.2f" % v


def medians(raw_path):
    rows = read_tsv(raw_path)
    if not rows:
        return
    cols = [c for c in rows[0].keys() if c != "round"]
    groups = {}
    for r in rows:
        groups.setdefault(tuple(r[k] for k in KEYS), []).append(r)
    out = csv.writer(sys.stdout, delimiter="\t", lineterminator="\n")
    out.writerow(cols + ["rounds"])
    for key, rs in groups.items():
        line = []
        for c in cols:
            if c in KEYS:
                line.append(rs[0][c])
            elif c == "log_errors":
                parts = [r[c].split("/") for r in rs if "/" in r[c]]
                line.append("/".join(str(sum(int(p[i]) for p in parts)) for i in (0, 1))
                            if parts else "-")
            else:
                vals = [num(r[c]) for r in rs]
                vals = [v for v in vals if v is not None]
                if not vals:
                    line.append("-")
                elif c in SUMMED:
                    line.append("%d" % sum(vals))
                else:
                    line.append(fmt(statistics.median(vals)))
        line.append(str(len(rs)))
        out.writerow(line)


def md_table(header, rows):
    out = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    out += ["| " + " | ".join(str(c) for c in r) + " |" for r in rows]
    return "\n".join(out)


def combine(out_dir):
    run = read_tsv(os.path.join(out_dir, "run", "results.tsv"))
    allocs = read_tsv(os.path.join(out_dir, "allocs", "allocs.tsv"))
    sysc = read_tsv(os.path.join(out_dir, "syscalls", "syscalls.tsv"))
    idle = read_tsv(os.path.join(out_dir, "idle", "idle.tsv"))

    def run_row(target, scen, conns=None):
        for r in run:
            if r["target"] == target and r["scenario"] == scen and (
                    conns is None or r["conns"] == str(conns)):
                return r
        return {}

    def pick(rows, target, conns, col):
        for r in rows:
            if r["target"] == target and (conns is None or r.get("conns") == str(conns)):
                return r.get(col, "-")
        return "-"

    seen = {r["target"] for r in run} | {r["target"] for r in allocs} | \
        {r["target"] for r in sysc} | {r["target"] for r in idle}
    pinned = [t for t in PINNED_ORDER if t in seen]
    pinned += sorted(t for t in seen if t not in pinned and not t.endswith("-2core"))
    two = [t + "-2core" for t in PINNED_ORDER if t + "-2core" in seen]

    out = []
    info = os.path.join(out_dir, "info.txt")
    out.append("# quorvia-proxy benchmark\n")
    if os.path.exists(info):
        out.append("```\n" + open(info).read().rstrip() + "\n```\n")

    header = ["target", "CPU µs/req c50", "of it kernel c50", "irq µs/req c50", "CPU µs/req c2",
              "of it kernel c2", "CPU µs/MiB 1 MiB c10",
              "rps c50", "p99 ms c50", "dials /1k req c50", "origin wakes/req c50",
              "load core % c50", "allocs/req c2",
              "allocs/req c50", "syscalls/req c2", "KiB/idle conn", "errors"]
    rows = []
    for t in pinned:
        c50, c2, big = run_row(t, "small", 50), run_row(t, "small", 2), run_row(t, "1m")
        errs = sum(int(r.get("errors", 0) or 0) + int(r.get("non2xx", 0) or 0)
                   for r in run if r["target"] == t and r.get("errors", "-") != "-")
        errs += sum(int(r.get("errors", 0) or 0) for r in allocs + sysc if r["target"] == t)
        label = "upstream (origin alone)" if t == "upstream" else t
        rows.append([label, c50.get("cpu_us_req", "-"), c50.get("sys_us_req", "-"),
                     c50.get("irq_us_req", "-"), c2.get("cpu_us_req", "-"), c2.get("sys_us_req", "-"),
                     big.get("cpu_us_MiB", "-"), c50.get("rps", "-"), c50.get("p99_ms", "-"),
                     c50.get("dials_per_1k", "-"), c50.get("up_wakes_req", "-"),
                     c50.get("lcore_pct", "-"), pick(allocs, t, 2, "allocs_per_req"),
                     pick(allocs, t, 50, "allocs_per_req"),
                     pick(sysc, t, 2, "syscalls_per_req"),
                     pick(idle, t, None, "kib_per_conn"), errs])
    out.append("## Proxy on one pinned core\n")
    out.append("Proxy on its own core with 1 worker/thread; load and origin on the other. "
               "Load figures: medians over the rounds; CPU: the proxy's own time (user and "
               "kernel; `of it kernel`: the kernel's part, its system calls and what they set "
               "off); irq: "
               "interrupt time of its core, mostly the softirq that delivers its packets; "
               "errors: all failed or non-2xx requests of all steps. `upstream`: the origin "
               "alone, its own CPU cost. Watch `other_pct` in the load rows: others' work on "
               "the proxy's core.\n")
    out.append(md_table(header, rows) + "\n")

    if two:
        hdr = ["target", "scenario", "rps", "CPU µs/req", "CPU %", "p99 ms", "dials /1k req",
               "errors"]
        rows = []
        for t in two:
            for r in run:
                if r["target"] == t:
                    rows.append([t, "%s c%s" % (r["scenario"], r["conns"]), r["rps"],
                                 r["cpu_us_req"], r["cpu_pct"], r["p99_ms"], r["dials_per_1k"],
                                 int(r["errors"]) + int(r["non2xx"])
                                 if r["errors"] != "-" else "-"])
        out.append("## Two cores, nothing pinned\n")
        out.append("nginx 2 workers, haproxy 2 threads, quorvia-proxy as it starts; load and "
                   "origin share the same two cores.\n")
        out.append(md_table(hdr, rows) + "\n")

    if sysc:
        out.append("## System calls per request (strace -c, top 10)\n")
        rows = [[r["target"], "c" + r["conns"], r["requests"], r["syscalls_per_req"],
                 r["dials_per_1k"], r["top"]] for r in sysc]
        out.append(md_table(["target", "conns", "requests", "syscalls/req", "dials /1k req",
                             "top 10 per request"], rows) + "\n")
    if allocs:
        out.append("## Allocations per request (LD_PRELOAD counter)\n")
        rows = [[r["target"], "c" + r["conns"], r["requests"], r["allocs_per_req"],
                 r["bytes_per_req"], r["dials_per_1k"], r["errors"]] for r in allocs]
        out.append(md_table(["target", "conns", "requests", "allocs/req", "bytes/req",
                             "dials /1k req", "errors"], rows) + "\n")
    if idle:
        out.append("## Idle keep-alive client connections\n")
        rows = [[r["target"], r["idle"], r["rss_before_kib"], r["rss_idle_kib"],
                 r["rss_closed_kib"], r["kib_per_conn"], r["threads"], r["failed"]]
                for r in idle]
        out.append(md_table(["target", "idle conns", "RSS before KiB", "RSS idle KiB",
                             "RSS after close KiB", "KiB/idle conn", "threads", "failed"],
                            rows) + "\n")
    if run:
        out.append("## All load rows (medians)\n")
        cols = list(run[0].keys())
        out.append(md_table(cols, [[r[c] for c in cols] for r in run]) + "\n")
    for step in ("run", "allocs", "syscalls", "idle"):
        p = os.path.join(out_dir, step, "problems.txt")
        if os.path.exists(p) and os.path.getsize(p):
            out.append("## Problems (%s)\n\n```\n%s\n```\n" % (step, open(p).read().rstrip()))
    print("\n".join(out))


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "medians":
        medians(sys.argv[2])
    elif len(sys.argv) == 3 and sys.argv[1] == "combine":
        combine(sys.argv[2])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
