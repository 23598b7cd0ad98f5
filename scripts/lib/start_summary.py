#!/usr/bin/env python3
"""A short account of one start of the demo (scripts/run.sh), printed to standard output.

    start_summary.py TITLE ELAPSED STATUS APPDATA MARK OUT REQUESTS

Every process of the chain in the order it started (from the logs it wrote after MARK was
touched), what it decided or did and how long its log ran; what was downloaded (REQUESTS:
nginx's "<uri> <status> <bytes>" lines of this start); whether a signed release was
accepted or refused; what the player was told, the progress the updater showed and the
core's output (OUT: the standard output and error of the whole chain).
"""
import glob
import os
import re
import sys
from datetime import datetime

STAMP = re.compile(r"^\[\w+: (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d+): ")


def when(line):
    m = STAMP.match(line)
    return datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S.%f") if m else None


def what_it_did(log, text):
    """Who wrote the log, and what it decided or did, from the lines it logs."""
    did = []
    if os.path.basename(log).startswith("launcher_log"):
        who = "bootstrap " + (re.search(r"Running launcher bootstrap \(version ([^)]*)", text) or [None, "?"])[1]
        did += [m.group(1) + " " + m.group(2) + " -> " + m.group(3)
                for m in re.finditer(r"We should change (\S+) from (\S+) to (\S+)", text)]
        for key, what in (("no more updates are made in this chain", "stops updating: relaunched too often in a row"),
                          ("starting the updater", "hands over to the updater"),
                          ("Bootstrap is relaunching", "relaunches"),
                          ("Running launcher!", "runs the core")):
            if key in text:
                did.append(what)
    else:
        who = "updater"
        for key, what in (("Updating bootstrap...", "updates the bootstrap"),
                          ("Game launcher outdated!", "updates the core"),
                          ("Runtime outdated!", "updates the runtime")):
            if key in text:
                did.append(what)
    return who, did


def processes(appdata, mark):
    """(start, who, seconds its log ran, what it did, log name) of every log written since MARK."""
    procs = []
    for log in glob.glob(os.path.join(appdata, "*_log*.txt")):
        if os.path.getmtime(log) < os.path.getmtime(mark):
            continue
        lines = open(log, errors="replace").read().splitlines()
        times = [t for t in map(when, lines) if t]
        if not times:
            continue
        who, did = what_it_did(log, "\n".join(lines))
        procs.append((times[0], who, (times[-1] - times[0]).total_seconds(), "; ".join(did), os.path.basename(log)))
    return sorted(procs)


def downloads(reqs):
    """One line on the requests of the start, by kind, with the bytes and the failures."""
    kinds = {"/v1/": 0, "/manifests/": 0, "/objects/": 0}
    signed = {".sig": 0, ".sha256": 0}
    total = failed = 0
    for line in open(reqs):
        uri, code, size = line.split()
        total += int(size)
        failed += int(code) >= 400
        ending = next((e for e in signed if uri.startswith("/v1/") and uri.endswith(e)), None)
        if ending:
            signed[ending] += 1
            continue
        for k in kinds:
            if uri.startswith(k):
                kinds[k] += 1
    return (f"downloaded: {kinds['/v1/']} product manifest(s) with {signed['.sig']} signature document(s) and "
            f"{signed['.sha256']} content digests, {kinds['/manifests/']} release manifest(s), "
            f"{kinds['/objects/']} content(s); {total / 1024:.1f} KiB in all"
            + (f"; {failed} request(s) failed" if failed else ""))


def main():
    title, elapsed, status, appdata, mark, out, reqs = sys.argv[1:]
    print()
    print(f"== {title}: {elapsed} s in all, exit status {status}")
    for _start, who, span, did, log in processes(appdata, mark):
        print(f"   {who:14} {span:6.2f} s  {did}  ({log})")
    print("   " + downloads(reqs))
    for line in open(os.path.join(appdata, "launcher_log.txt"), errors="replace"):
        m = re.search(r"\] (Signed release (accepted|refused).*)", line)
        if m:
            print("   " + m.group(1))
    progress, core = {}, []
    for line in open(out, errors="replace").read().splitlines():
        m = re.match(r"tesselon-updater: (.+?): (\d+)%(?: |$)", line)
        if m and m.group(1):
            progress.setdefault(m.group(1), []).append(m.group(2) + "%")
        elif line.startswith("Demo core:"):
            core.append(line)
        elif line.startswith("Tesselon Launcher: "):
            print("   the player was told: " + line[len("Tesselon Launcher: "):])
    for t, values in progress.items():
        print(f"   progress shown: {t} {' '.join(values)}")
    print("   the core's output:" if core else "   the core did not run")
    for line in core:
        print("     " + line)
    print(f"   logs: {appdata}/launcher_log.txt (earlier starts: launcher_log.1.txt ...), updater_log.txt")


if __name__ == "__main__":
    main()
