#!/usr/bin/env python3
"""Times whole repairs with tolvane-cli against cp of the same file, and measures peak
resident memory, each against its target: a repair at most 1.3 times as long as cp (median
of per-round ratios), and below 64 MB of resident memory.

Sources: a real AC-3 stream encoded by ffmpeg from generated audio (5.1, 48 kHz, 448 kbit/s),
about 200 MB, and five copies of it end to end (1 GB); each damaged by removing forty
2,016-byte stretches, zeroing forty more and one of 300,000 bytes. Also the clean 200 MB
stream (nothing to write) and one damaged only near its end. And a hostile 30 MB source: a
valid start, then "0B 77 00" over and over, one pending fragment every 3 bytes.

The precise rules' repair of the 200 MB stream is timed against the default one the same
way (target: at most 1.5 times as long).

Each round runs cp and the repair once each, in a new random order, with the output deleted
and the source read again into the page cache before each run, so both see the same machine
state. With --reference CLI, the repair's standard output and target bytes are compared with
those of another build (the one before a change) on every source.

    bench/repair_vs_cp.py --cli build/cli/tolvane-cli [--reference OLD_CLI] [--rounds 15]
        [--work /tmp/tolvane-bench]

Run it on demand, never from the tests; it needs ffmpeg, GNU time (/usr/bin/time) and about
4 GB of free disk.
"""
import argparse
import gc
import hashlib
import os
import random
import statistics
import subprocess
import sys
import time

FRAME = 1792  # bytes of one 448 kbit/s frame at 48 kHz
MINUTES = 60  # of audio, about 200 MB at 448 kbit/s
TARGET_RATIO = 1.3
TARGET_RSS_MB = 64
TARGET_PRECISE_RATIO = 1.5


def encode(path, minutes):
    if os.path.exists(path):
        return
    seconds = minutes * 60
    subprocess.run(
        ["ffmpeg", "-v", "error", "-nostdin",
         "-f", "lavfi", "-i", f"sine=frequency=440:sample_rate=48000:duration={seconds}",
         "-f", "lavfi", "-i", f"anoisesrc=color=pink:sample_rate=48000:duration={seconds}:amplitude=0.2",
         "-filter_complex", "[0][1]amix=inputs=2,pan=5.1|FL=c0|FR=c0|FC=c0|LFE=c0|BL=c0|BR=c0",
         "-c:a", "ac3", "-b:a", "448k", "-f", "ac3", "-y", path + ".tmp"], check=True)
    os.rename(path + ".tmp", path)


def write_once(path, make):
    if not os.path.exists(path):
        with open(path + ".tmp", "wb") as f:
            f.write(make())
        os.rename(path + ".tmp", path)


def damaged(data, lo, hi, seed=1):
    """Removes forty 2,016-byte stretches, zeroes forty more and one of 300,000 bytes, all
    between offsets lo and hi."""
    data = bytearray(data)
    rng = random.Random(seed)
    places = sorted(rng.sample(range(lo, hi), 81), reverse=True)
    for i, p in enumerate(places):
        if i == 0:
            data[p:p + 300_000] = bytes(300_000)
        elif i % 2:
            del data[p:p + 2016]
        else:
            data[p:p + 2016] = bytes(2016)
    return bytes(data)


def hostile(clean):
    start = open(clean, "rb").read(FRAME * 20)
    return start + b"\x0b\x77\x00" * (10_000_000)


def run(cmd, measure_memory=False):
    """Wall time, peak resident kilobytes (with measure_memory) and the SHA-256 of standard
    output of one run. Memory is read by GNU time: a child of this process would count the
    pages it shares with this process until it starts the command."""
    digest = hashlib.sha256()
    report = os.path.join(os.path.dirname(os.path.abspath(__file__)), ".rss")
    if measure_memory:
        cmd = ["/usr/bin/time", "-f", "%M", "-o", report] + cmd
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    while chunk := proc.stdout.read(1 << 20):
        digest.update(chunk)
    code = proc.wait()
    elapsed = time.perf_counter() - start
    if code not in (0, 1):
        sys.exit(f"failed ({code}): {' '.join(cmd)}")
    rss_kb = 0
    if measure_memory:
        with open(report) as f:
            rss_kb = int(f.read().split()[-1])
        os.remove(report)
    return elapsed, rss_kb, digest.hexdigest()


def warm(path):
    with open(path, "rb") as f:
        while f.read(1 << 24):
            pass


def file_hash(path):
    if not os.path.exists(path):
        return None
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 24):
            digest.update(chunk)
    return digest.hexdigest()


def remove(*paths):
    for p in paths:
        if os.path.exists(p):
            os.remove(p)


def repair_cmd(cli, library, source, target):
    return [cli, "--yes", "--library", library, source, target]


def time_against_cp(name, source, cli, library, work, rounds):
    target = os.path.join(work, "repaired.ac3")
    copy = os.path.join(work, "copy.ac3")
    ratios, cp_times, repair_times = [], [], []
    for _ in range(rounds):
        times = {}
        order = ["cp", "repair"]
        random.shuffle(order)
        for what in order:
            remove(copy, target)
            warm(source)
            cmd = ["cp", source, copy] if what == "cp" else repair_cmd(cli, library, source, target)
            times[what] = run(cmd)[0]
        cp_times.append(times["cp"])
        repair_times.append(times["repair"])
        ratios.append(times["repair"] / times["cp"])
    remove(copy, target)
    ratio = statistics.median(ratios)
    verdict = "met" if ratio <= TARGET_RATIO else "not met"
    print(f"{name}: {os.path.getsize(source) / 1e6:.1f} MB, {rounds} rounds; "
          f"cp median {statistics.median(cp_times):.3f} s, "
          f"repair median {statistics.median(repair_times):.3f} s; "
          f"median ratio {ratio:.2f} (target at most {TARGET_RATIO}: {verdict})")


def time_precise_against_classic(source, cli, library, work, rounds):
    """The precise rules read every byte to check the CRCs: their repair may take at most
    1.5 times the default one."""
    target = os.path.join(work, "repaired.ac3")
    ratios = []
    for _ in range(rounds):
        times = {}
        order = ["classic", "precise"]
        random.shuffle(order)
        for what in order:
            remove(target)
            warm(source)
            cmd = repair_cmd(cli, library, source, target)
            if what == "precise":
                cmd.insert(1, "--precise")
            times[what] = run(cmd)[0]
        ratios.append(times["precise"] / times["classic"])
    remove(target)
    ratio = statistics.median(ratios)
    print(f"precise against classic, {os.path.getsize(source) / 1e6:.1f} MB, {rounds} rounds: "
          f"median ratio {ratio:.2f} (target at most {TARGET_PRECISE_RATIO}: "
          f"{'met' if ratio <= TARGET_PRECISE_RATIO else 'not met'})")


def compare_and_measure(name, source, cli, reference, library, work):
    """Peak memory of one repair, and its output and target against the reference build."""
    target = os.path.join(work, "repaired.ac3")
    remove(target)
    warm(source)
    _, rss_kb, out = run(repair_cmd(cli, library, source, target), measure_memory=True)
    got = (out, file_hash(target))
    remove(target)
    rss_mb = rss_kb / 1024
    line = (f"{name}: peak resident memory {rss_mb:.1f} MB "
            f"(target below {TARGET_RSS_MB} MB: {'met' if rss_mb < TARGET_RSS_MB else 'not met'})")
    if reference:
        _, ref_kb, ref_out = run(repair_cmd(reference, library, source, target), measure_memory=True)
        expected = (ref_out, file_hash(target))
        remove(target)
        line += (f"; reference build {ref_kb / 1024:.1f} MB; log and target "
                 f"{'identical' if got == expected else 'DIFFERENT'}")
    print(line, flush=True)


def make_sources(work):
    clean = os.path.join(work, "clean-448.ac3")
    encode(clean, MINUTES)
    data = open(clean, "rb").read()
    sources = {
        "damaged 200 MB": ("damaged-200m.ac3", lambda: damaged(data, FRAME * 10, len(data) - 400_000)),
        "damaged 1 GB": ("damaged-1g.ac3",
                         lambda: damaged(data * 5, FRAME * 10, len(data) * 5 - 400_000)),
        "undamaged 200 MB": ("clean-448.ac3", None),
        "damaged near its end": ("damaged-end.ac3",
                                 lambda: damaged(data, len(data) - 10_000_000, len(data) - 400_000)),
        "hostile 30 MB": ("hostile-30m.ac3", lambda: hostile(clean)),
    }
    paths = {}
    for name, (file, make) in sources.items():
        paths[name] = os.path.join(work, file)
        if make:
            write_once(paths[name], make)
    return paths


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--only-precise", action="store_true",
                    help="time only the precise rules against the default ones")
    ap.add_argument("--cli", required=True)
    ap.add_argument("--reference", help="another build's tolvane-cli to compare outputs with")
    ap.add_argument("--work", default="/tmp/tolvane-bench")
    ap.add_argument("--library", default=os.getcwd(), help="folder holding silence/")
    ap.add_argument("--rounds", type=int, default=15)
    ap.add_argument("--skip-timing", action="store_true")
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    cli = os.path.abspath(args.cli)
    reference = os.path.abspath(args.reference) if args.reference else None

    paths = make_sources(args.work)
    # The sources were made in this process: let its memory go before the runs, whose peak
    # resident memory would otherwise count the pages they share with it until they start.
    gc.collect()

    if args.only_precise:
        time_precise_against_classic(paths["damaged 200 MB"], cli, args.library, args.work,
                                     args.rounds)
        return
    if not args.skip_timing:
        for name in ("damaged 200 MB", "damaged 1 GB", "undamaged 200 MB", "damaged near its end"):
            time_against_cp(name, paths[name], cli, args.library, args.work, args.rounds)
        time_precise_against_classic(paths["damaged 200 MB"], cli, args.library, args.work,
                                     args.rounds)
    for name in paths:
        compare_and_measure(name, paths[name], cli, reference, args.library, args.work)


if __name__ == "__main__":
    main()
