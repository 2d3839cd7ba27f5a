#!/usr/bin/env python3
"""Summarises the memory run of bench/run.sh: VmRSS over the bulk file and
before, during and after the table lock, whether it stayed flat while the
database was stalled, and whether every row arrived; then the Markdown table
of README.md.

    memory_report.py SAMPLES.tsv BULK_HWM_KB FINAL_HWM_KB ROWS_STORED
                     LINES_WRITTEN BULK_SECONDS BULK_LINES BULK_BYTES RATE
                     STALL_SECONDS LOADER_EXIT

SAMPLES.tsv has one row per second, tab-separated: seconds since the phase
began, phase (bulk, before, stalled, after), VmRSS kB, VmHWM kB, lines
written, rows stored ("(locked)" while the table is locked).

Standard library only.
"""
import statistics, sys
path, bulk_hwm, final_hwm, count, total, bulk_secs, lines, nbytes, rate, stall, rc = sys.argv[1:]
rows = [l.rstrip("\n").split("\t") for l in open(path) if l.strip()]
def rss(phase):
    return [int(r[2]) / 1024 for r in rows if r[1] == phase]
def span(xs):
    return "%.1f – %.1f MiB (median %.1f)" % (min(xs), max(xs), statistics.median(xs)) if xs else "–"
bulk, before, stalled, after = rss("bulk"), rss("before"), rss("stalled"), rss("after")
print()
print("bulk file: %s lines, %.2f GB, caught up in %s s; VmRSS %s; VmHWM %.1f MiB"
      % (lines, int(nbytes) / 1e9, bulk_secs, span(bulk), int(bulk_hwm) / 1024))
print("stall: VmRSS before %s; during %s; after %s" % (span(before), span(stalled), span(after)))
flat = stalled and before and max(stalled) <= max(before + bulk) + 1.0
print("memory flat while stalled (no sample above the earlier peak + 1 MiB): %s" % ("yes" if flat else "NO"))
print("rows after the unlock: %s of %s %s; loader exit status %s"
      % (count, total, "(all arrived)" if count == total else "(MISSING %d)" % (int(total) - int(count)), rc))
print()
print("| memory, %s lines (%.2f GB) then a %s s table lock at %s lines/s | loader VmRSS |" % (lines, int(nbytes) / 1e9, stall, rate))
print("|---|---:|")
print("| peak (VmHWM) over the 1 GB file | %.1f MiB |" % (int(bulk_hwm) / 1024))
print("| before the stall (median) | %.1f MiB |" % statistics.median(before or [0]))
print("| during the stall (max) | %.1f MiB |" % max(stalled or [0]))
print("| after the unlock (max) | %.1f MiB |" % max(after or [0]))
print("| peak (VmHWM) at the end | %.1f MiB |" % (int(final_hwm) / 1024))
print("| rows stored / lines written | %s / %s |" % (count, total))
