#!/usr/bin/env python3
"""Summarises the throughput runs of bench/run.sh: medians and ranges of
both contenders, the per-round ratios, CPU, waiting for a CPU, peak RSS and
latency, then the Markdown table of README.md.

    throughput_report.py RESULTS.tsv LINE_BYTES [BASELINE_REV]

RESULTS.tsv has one row per run, tab-separated: kind (loader,
loader_metrics (the loader with its metrics listener on and scraped),
loader_baseline (the loader built from another revision), load_data or
probe), round, rows, seconds, own CPU s, server CPU s, VmHWM kB, latency s,
exit status, s the contender waited for a CPU, s the server waited for one,
s on a CPU of the server's busiest thread (the contender's connection)
(empty where a kind has no such figure). LINE_BYTES is the size of the EVE
file the rows came from; BASELINE_REV names the baseline's revision in the
table.

Standard library only.
"""
import statistics, sys
rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1]) if l.strip()]
nbytes = int(sys.argv[2])
base_rev = sys.argv[3] if len(sys.argv) > 3 else "the baseline revision"
def runs(kind):
    return [r for r in rows if r[0] == kind]
def rate(r):
    return int(r[2]) / float(r[3])
def med(xs):
    return statistics.median(xs) if xs else float("nan")
def rng(xs, f="%.0f"):
    return (f + " – " + f) % (min(xs), max(xs)) if xs else "–"
L, D, P = runs("loader"), runs("load_data"), runs("probe")
n = int(L[0][2]) if L else int(D[0][2]) if D else 0
lr, dr = [rate(r) for r in L], [rate(r) for r in D]
lcpu, lsrv = [float(r[4]) for r in L], [float(r[5]) for r in L]
dcpu, dsrv = [float(r[4]) for r in D], [float(r[5]) for r in D]
hwm = [int(r[6]) / 1024 for r in L if r[6]]
lat = [float(r[7]) for r in L if r[7]]
share = [100 * c / s for c, s in zip(lcpu, lsrv) if s > 0]
probe = [1000 * float(r[3]) for r in P]
ratio = med(lr) / med(dr) if L and D else float("nan")
ratios = [a / b for a, b in zip(lr, dr)]
print()
print("loader:    median %.0f rows/s (%s), %d runs" % (med(lr), rng(lr), len(lr)))
print("LOAD DATA: median %.0f rows/s (%s), %d runs" % (med(dr), rng(dr), len(dr)))
print("ratio loader / LOAD DATA: %.2f of the medians; per round %s (median %.2f, lowest %.2f)"
      % (ratio, ", ".join("%.2f" % x for x in ratios), med(ratios),
         min(ratios) if ratios else float("nan")))
print("loader CPU: median %.2f s (%s) beside the server's %.2f s (%s): %.1f %% (%s)"
      % (med(lcpu), rng(lcpu, "%.2f"), med(lsrv), rng(lsrv, "%.2f"), med(share), rng(share, "%.1f")))
print("LOAD DATA: client CPU median %.2f s, server CPU %.2f s" % (med(dcpu), med(dsrv)))
lw = [float(r[9]) for r in L if len(r) > 10 and r[9]]
lsw = [float(r[10]) for r in L if len(r) > 10 and r[10]]
dsw = [float(r[10]) for r in D if len(r) > 10 and r[10]]
print("waited for a CPU (runnable, not running; the machine's other load): loader %.2f s and server %.2f s"
      " per loader run, server %.2f s per LOAD DATA run (medians)" % (med(lw), med(lsw), med(dsw)))
lconn = [float(r[11]) for r in L if len(r) > 11 and r[11]]
dconn = [float(r[11]) for r in D if len(r) > 11 and r[11]]
if lconn and dconn:
    lsec, dsec = [float(r[3]) for r in L], [float(r[3]) for r in D]
    # With one statement in flight the connection works or waits; a server
    # that never waited would finish in its CPU time, so LOAD DATA's time
    # over that is the most any writer of these statements could reach.
    ceiling = [d / c for d, c in zip(dsec, lconn) if c > 0]
    print("server's connection on a CPU: %.2f s of %.2f s per loader run, %.2f s of %.2f s per LOAD DATA"
          " run (medians); LOAD DATA's time over the loader's connection CPU: %s (median %.2f)"
          % (med(lconn), med(lsec), med(dconn), med(dsec), ", ".join("%.2f" % x for x in ceiling),
             med(ceiling)))
M = runs("loader_metrics")
if M:
    mr = [rate(r) for r in M]
    mcpu = [float(r[4]) for r in M]
    # Paired by round: the two ran one after the other on the same server.
    by_round = {r[1]: rate(r) for r in L}
    pairs = [rate(r) / by_round[r[1]] for r in M if r[1] in by_round]
    print("listener on (scraped every second): median %.0f rows/s (%s), %d runs; on / off %.3f of"
          " the medians, per round %s (median %.3f); loader CPU median %.2f s on, %.2f s off"
          % (med(mr), rng(mr), len(mr), med(mr) / med(lr) if L else float("nan"),
             ", ".join("%.3f" % x for x in pairs), med(pairs), med(mcpu), med(lcpu)))
B = runs("loader_baseline")
if B:
    br = [rate(r) for r in B]
    bcpu = [float(r[4]) for r in B]
    bhwm = [int(r[6]) / 1024 for r in B if r[6]]
    # Paired by round: the two ran back to back on the same server.
    by_round = {r[1]: rate(r) for r in B}
    pairs = [rate(r) / by_round[r[1]] for r in L if r[1] in by_round]
    def us_per_row(rs):
        return [1e6 * float(r[4]) / int(r[2]) for r in rs]
    lus, bus = us_per_row(L), us_per_row(B)
    cpu_by_round = {r[1]: float(r[4]) / int(r[2]) for r in B}
    cpu_pairs = [float(r[4]) / int(r[2]) / cpu_by_round[r[1]] for r in L
                 if cpu_by_round.get(r[1])]
    print("baseline:  median %.0f rows/s (%s), %d runs; current / baseline %.3f of the medians,"
          " per round %s (paired median %.3f, lowest %.3f)"
          % (med(br), rng(br), len(br), med(lr) / med(br) if L else float("nan"),
             ", ".join("%.3f" % x for x in pairs), med(pairs),
             min(pairs) if pairs else float("nan")))
    print("loader CPU per row: current %.2f µs (%s), baseline %.2f µs (%s) (medians); current /"
          " baseline per round %s (paired median %.3f); server CPU %.2f s current, %.2f s baseline"
          % (med(lus), rng(lus, "%.2f"), med(bus), rng(bus, "%.2f"),
             ", ".join("%.3f" % x for x in cpu_pairs), med(cpu_pairs), med(lsrv),
             med([float(r[5]) for r in B])))
    print("peak RSS (VmHWM): current median %.1f MiB (%s), baseline %.1f MiB (%s)"
          % (med(hwm), rng(hwm, "%.1f"), med(bhwm), rng(bhwm, "%.1f")))
print("loader peak RSS (VmHWM): median %.1f MiB (%s)" % (med(hwm), rng(hwm, "%.1f")))
print("latency, last line written → its row seen: median %.2f s (%s) (all lines are written at once:"
      " this is the time to drain the backlog)" % (med(lat), rng(lat, "%.2f")))
print("latency, idle loader, 500 lines appended → their last row seen: median %.0f ms (%s ms), %d probes"
      % (med(probe), rng(probe), len(probe)))
print()
print("| %d EVE rows of ~%.1f KB into suricata_data, median of %d | rows/s (min – max) | relative "
      "| CPU s: own / server | peak RSS |" % (n, nbytes / max(1, n) / 1000, max(len(L), len(D))))
print("|---|---:|---:|---:|---:|")
print("| LOAD DATA LOCAL INFILE, pre-converted | %.0f (%s) | 1.00 | %.1f / %.1f | – |"
      % (med(dr), rng(dr), med(dcpu), med(dsrv)))
print("| quorvane-eve-loader, batch_size 500 | %.0f (%s) | %.2f | %.1f / %.1f (%.0f %%) | %.1f MiB |"
      % (med(lr), rng(lr), ratio, med(lcpu), med(lsrv), med(share), med(hwm)))
if M:
    mhwm = [int(r[6]) / 1024 for r in M if r[6]]
    print("| quorvane-eve-loader, metrics listener on, scraped every 1 s | %.0f (%s) | %.2f "
          "| %.1f / %.1f | %.1f MiB |"
          % (med(mr), rng(mr), med(mr) / med(dr) if D else float("nan"), med(mcpu),
             med([float(r[5]) for r in M]), med(mhwm)))
if B:
    print("| quorvane-eve-loader at %s, batch_size 500 | %.0f (%s) | %.2f "
          "| %.1f / %.1f | %.1f MiB |"
          % (base_rev, med(br), rng(br), med(br) / med(dr) if D else float("nan"), med(bcpu),
             med([float(r[5]) for r in B]), med(bhwm)))
print()
print("Latency of an idle loader from 500 appended lines to their last row: %.0f ms median (%s ms)."
      % (med(probe), rng(probe)))
