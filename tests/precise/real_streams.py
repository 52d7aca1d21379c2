"""What the real-stream scripts share: ffmpeg at hand (or, under CI, a failure for its
absence), a recording with packets taken out, the damaged file written and repaired by
tolvane-cli and the repair read back, and each case's verdict printed with the lines that
show why."""
import argparse
import contextlib
import os
import shutil
import subprocess
import tempfile

EXIT_SKIP = 77


def command_line(configure=None):
    """The arguments every script takes, TOLVANE_CLI REPO_ROOT [--keep DIR] (the first two made
    absolute), and what configure adds to the parser."""
    ap = argparse.ArgumentParser()
    ap.add_argument("cli")
    ap.add_argument("root")
    ap.add_argument("--keep")
    if configure is not None:
        configure(ap)
    args = ap.parse_args()
    args.cli, args.root = os.path.abspath(args.cli), os.path.abspath(args.root)
    return args


@contextlib.contextmanager
def workspace(keep, prefix, name=""):
    """A folder for a run's files: keep (or its subfolder name) when asked to keep them, else a
    new one, removed afterwards."""
    if keep:
        work = os.path.join(keep, name) if name else keep
        os.makedirs(work, exist_ok=True)
        yield work
        return
    work = tempfile.mkdtemp(prefix=prefix)
    try:
        yield work
    finally:
        shutil.rmtree(work, ignore_errors=True)


def missing(*tools):
    """None when every tool is on the PATH; else the status to exit with: CTest's skip, or a
    failure under CI=true, which must run every test."""
    absent = [t for t in tools if shutil.which(t) is None]
    if not absent:
        return None
    if os.environ.get("CI") == "true":
        print(f"FAIL: {', '.join(absent)} not installed, and CI must run this test")
        return 1
    print(f"SKIP: {', '.join(absent)} not installed")
    return EXIT_SKIP


def run(cmd, timeout=300):
    return subprocess.run(cmd, capture_output=True, text=True, errors="replace",
                          stdin=subprocess.DEVNULL, timeout=timeout)


def without_packets(ts, lost, size=188):
    """The transport stream with the packets at the indices in lost taken out."""
    return b"".join(ts[i * size:(i + 1) * size] for i in range(len(ts) // size)
                    if i not in lost)


def log_lines(done, count=20):
    return ["log| " + line for line in done.stdout.splitlines()[:count]]


def repair(cli, root, damaged, damaged_path, repaired_path, options=("--precise",)):
    """Writes damaged to damaged_path and repairs it to repaired_path: (the run, the repair's
    bytes), or (the run, the lines that say why there is no repair)."""
    with open(damaged_path, "wb") as f:
        f.write(damaged)
    done = run([cli, *options, "--yes", "--library", root, damaged_path, repaired_path])
    if done.returncode != 0 or not os.path.exists(repaired_path):
        return done, [f"exit status {done.returncode}, no repair"] + [
            "log| " + line for line in (done.stdout + done.stderr).splitlines()[:20]]
    with open(repaired_path, "rb") as f:
        return done, f.read()


def verdict(label, failures, log=()):
    """Prints the case's verdict, and what failed with the log's lines; whether it failed."""
    if not failures:
        print(f"ok    {label}")
        return False
    print(f"FAIL  {label}")
    for line in list(failures) + list(log):
        print(f"      {line}")
    return True
