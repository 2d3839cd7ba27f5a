#!/usr/bin/env python3
"""Appends lines of a source file to a file at a steady rate, for the memory
and pace figures of bench/run.sh: N lines at RATE lines/s, the source read
again from its start when it runs out. By default the lines of a tenth of a
second go out in one write(); with --each-line every line is a write() of
its own, as a sensor writes them; with --piece B every line is written in
write()s of B bytes, back to back. About every tenth of a second, and at the
end, the number of lines written so far is put in PROGRESS (replaced whole,
so that a reader never sees half a number).

    append_at_rate.py SOURCE DEST N RATE PROGRESS [--each-line | --piece B]

Standard library only.
"""
import os, sys, time
src, dst, n, rate, prog = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
mode = sys.argv[6:]
piece = 0
if mode == ["--each-line"]:
    step = 1
elif len(mode) == 2 and mode[0] == "--piece" and int(mode[1]) > 0:
    step, piece = 1, int(mode[1])
elif not mode:
    step = max(1, rate // 10)
else:
    sys.exit("append_at_rate.py: unknown arguments %s" % " ".join(mode))


def report(done):
    with open(prog + ".part", "w") as p:
        p.write(str(done))
    os.replace(prog + ".part", prog)


with open(src, "rb") as f, open(dst, "ab", buffering=0) as out:
    fd = out.fileno()
    start = time.monotonic()
    reported = start
    done = 0
    while done < n:
        k = min(step, n - done)
        chunk = []
        while len(chunk) < k:
            line = f.readline()
            if not line:  # wrap around: the rows need not be unique
                f.seek(0)
                continue
            chunk.append(line)
        data = b"".join(chunk)
        if piece:
            view = memoryview(data)
            for i in range(0, len(data), piece):
                os.write(fd, view[i:i + piece])
        else:
            os.write(fd, data)
        done += k
        now = time.monotonic()
        if step > 1 or now - reported >= 0.1 or done == n:
            report(done)
            reported = now
        delay = start + done / rate - now
        if delay > 0:
            time.sleep(delay)
