#!/usr/bin/env python3
"""Times repairs of damaged 200 MB streams against `dd bs=512K` of the same file, the floor of
any repair that reads every byte into memory and writes it out again, with `cp` beside it.
Targets (median of per-round ratios to dd): the precise repair of AC-3 and of E-AC-3 at most
1.35 times dd, the default repair of AC-3 at most 1.2 times dd.

Sources, as the other benchmarks make them (and in their work folders, so that they are made
once): the damaged 200 MB AC-3 stream of repair_vs_cp.py (5.1, 448 kbit/s; forty 2,016-byte
stretches removed, forty zeroed, one of 300,000 bytes zeroed) and the damaged E-AC-3 stream of
eac3_vs_cp.py (5.1, 640 kbit/s, the same damage).

Each round runs every command once in a new random order, each after its output is deleted
and its source read into the page cache. With --reference OLD_CLI the other build's repairs
run in the same rounds, so that a change is judged against the build before it on the same
machine state, and the first round checks that both builds write the same targets and logs.
With --counts, each repair also runs once under GNU time (minor page faults, peak resident
memory) and strace (write calls and copy_file_range calls), figures that do not move with
the machine's load.

    bench/repair_vs_dd.py --cli build-release/cli/tolvane-cli [--reference OLD_CLI]
        [--rounds 21] [--counts]

Run it on demand, never from the tests; it needs ffmpeg, dd, GNU time and strace (for
--counts) and about 1.5 GB of free disk.
"""
import argparse
import filecmp
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

# Imports come straight from the source tree: leave no __pycache__ folders in it.
sys.dont_write_bytecode = True
import eac3_vs_cp  # noqa: E402
import repair_vs_cp  # noqa: E402
from timing import warm  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TARGETS = {"classic AC-3": 1.2, "precise AC-3": 1.35, "precise E-AC-3": 1.35}


def sources():
    """The two damaged streams, made where the other benchmarks make them."""
    ac3_work = "/tmp/tolvane-bench"
    eac3_work = "/tmp/tolvane-eac3-bench"
    os.makedirs(ac3_work, exist_ok=True)
    os.makedirs(eac3_work, exist_ok=True)
    clean = os.path.join(ac3_work, "clean-448.ac3")
    repair_vs_cp.encode(clean, repair_vs_cp.MINUTES)
    ac3 = os.path.join(ac3_work, "damaged-200m.ac3")
    if not os.path.exists(ac3):
        data = open(clean, "rb").read()
        repair_vs_cp.write_once(ac3, lambda: repair_vs_cp.damaged(
            data, repair_vs_cp.FRAME * 10, len(data) - 400_000))
    eac3 = os.path.join(eac3_work, "damaged.eac3")
    eac3_vs_cp.encode(eac3, "eac3")
    return {"AC-3": ac3, "E-AC-3": eac3}


def commands(cli, reference, paths, out):
    """What a round runs: name -> (command, source)."""
    runs = {}
    for codec, source in paths.items():
        runs[f"dd {codec}"] = (["dd", f"if={source}", f"of={out}", "bs=512K", "status=none"],
                               source)
    runs["cp AC-3"] = (["cp", paths["AC-3"], out], paths["AC-3"])
    for build, tag in ((cli, ""), (reference, " (reference)")):
        if build is None:
            continue
        repair = [build, "--yes", "--library", ROOT]
        runs["classic AC-3" + tag] = (repair + [paths["AC-3"], out], paths["AC-3"])
        for codec, source in paths.items():
            runs[f"precise {codec}{tag}"] = (repair + ["--precise", source, out], source)
    return runs


def same_outputs(cli, reference, paths, work):
    """Whether both builds give the same log and target for every repair."""
    same = True
    for rules, codec in (("classic", "AC-3"), ("precise", "AC-3"), ("precise", "E-AC-3")):
        results = []
        for build in (cli, reference):
            target = os.path.join(work, f"same-{len(results)}")
            cmd = [build, "--yes", "--library", ROOT]
            if rules == "precise":
                cmd.append("--precise")
            log = subprocess.run(cmd + [paths[codec], target], stdin=subprocess.DEVNULL,
                                 capture_output=True).stdout
            results.append((log, target))
        logs_same = results[0][0] == results[1][0]
        targets_same = filecmp.cmp(results[0][1], results[1][1], shallow=False)
        for _, target in results:
            os.remove(target)
        print(f"{rules} {codec}: log {'identical' if logs_same else 'DIFFERENT'}, "
              f"target {'identical' if targets_same else 'DIFFERENT'}")
        same = same and logs_same and targets_same
    return same


def counts(name, cmd, source, out, work):
    """Minor page faults, peak resident memory and the calls that write the target, of one
    run."""
    warm(source)
    report = os.path.join(work, "time")
    trace = os.path.join(work, "trace")
    subprocess.run(["/usr/bin/time", "-f", "%R %M", "-o", report] + cmd,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True)
    with open(report) as f:
        faults, rss = f.read().split()[-2:]
    os.remove(out)
    # -y names each descriptor's file, so that the log's writes to /dev/null are left out.
    subprocess.run(["strace", "-f", "-y", "-o", trace, "-e",
                    "trace=write,pwrite64,pwritev,copy_file_range,read,pread64"] + cmd,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True)
    calls = {"write": 0, "copy_file_range": 0, "read": 0}
    with open(trace) as f:
        for line in f:
            call = line.split(None, 1)[1].split("(", 1)[0] if " " in line else ""
            if call in ("write", "pwrite64", "pwritev") and "</dev/null>" not in line:
                calls["write"] += 1
            elif call == "copy_file_range":
                calls["copy_file_range"] += 1
            elif call in ("read", "pread64"):
                calls["read"] += 1
    os.remove(trace)
    os.remove(report)
    os.remove(out)
    print(f"  {name:28} {int(faults):>7,} minor faults, {int(rss) / 1024:6.1f} MB peak, "
          f"{calls['read']:>4} reads, {calls['write']:>4} writes, "
          f"{calls['copy_file_range']:>3} copy_file_range")


def timed(cmd):
    """Wall time and processor time (user and system) of one run, which must succeed. The
    processor time moves less with what else the machine is doing than the wall time."""
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"failed: {' '.join(cmd)}")
    return elapsed, usage.ru_utime + usage.ru_stime


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cli", required=True)
    ap.add_argument("--reference", help="another build's tolvane-cli, timed in the same rounds")
    ap.add_argument("--rounds", type=int, default=21)
    ap.add_argument("--counts", action="store_true",
                    help="also page faults, peak memory and system calls of one run each")
    ap.add_argument("--work", default=None, help="folder for the outputs (default: a new one)")
    args = ap.parse_args()
    cli = os.path.abspath(args.cli)
    reference = os.path.abspath(args.reference) if args.reference else None
    paths = sources()
    work = args.work or tempfile.mkdtemp(prefix="tolvane-dd-")
    os.makedirs(work, exist_ok=True)
    out = os.path.join(work, "out")
    if reference and not same_outputs(cli, reference, paths, work):
        print("the builds' outputs differ")
        return 1
    runs = commands(cli, reference, paths, out)
    if args.counts:
        print("one run each:")
        for name, (cmd, source) in runs.items():
            counts(name, cmd, source, out, work)
    times = {name: [] for name in runs}
    cpu = {name: [] for name in runs}
    for _ in range(args.rounds):
        order = list(runs)
        random.shuffle(order)
        for name in order:
            cmd, source = runs[name]
            if os.path.exists(out):
                os.remove(out)
            warm(source)
            wall, used = timed(cmd)
            times[name].append(wall)
            cpu[name].append(used)
    if os.path.exists(out):
        os.remove(out)
    print(f"{args.rounds} rounds, sources {os.path.getsize(paths['AC-3']):,} (AC-3) and "
          f"{os.path.getsize(paths['E-AC-3']):,} bytes (E-AC-3); median wall seconds, median of "
          "the per-round ratios to dd of the same source, median processor seconds:")
    met = True
    for name, t in times.items():
        codec = name.split(" ")[1]
        ratio = statistics.median(r / d for r, d in zip(t, times[f"dd {codec}"]))
        line = (f"  {name:28} {statistics.median(t):.3f}  x dd {ratio:.2f}  "
                f"processor {statistics.median(cpu[name]):.3f}")
        target = TARGETS.get(name)
        if target is not None:
            line += f" (target at most {target}: {'met' if ratio <= target else 'MISSED'})"
            met = met and ratio <= target
        print(line)
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
