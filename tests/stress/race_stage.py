"""The race stage: every scenario in race_scenarios/ runs as a fresh child
interpreter many times, pinned with os.sched_setaffinity to one CPU and to
two. A window that opens once in seventy runs on fifteen CPUs opens once in
four on two, so small pinnings are where races show.

A run is good when the child exits with status 0 within the time limit;
any other status or a signal is a crash, running past the limit a hang.
A scenario whose source holds the line `# race-stage: widen` runs a second
time with window_widener.so (built beside the module) preloaded, which
makes the thread that velk lets go of the interpreter lock linger there,
and the process linger in exit(): windows that the machine opens only now
and then open in most runs.

A scenario that opens its window in every run and costs more than most may
lower its count with a line `# race-stage: runs N`.

Prints, per scenario and pinning, `N runs on K CPUs: C crashes, H hangs`,
then the end of the standard error of each bad run, and closes with one
line `race stage: P passed, F failed in Ss` (one count per scenario and
pinning). Exits 1 when any run was bad.

  python tests/stress/race_stage.py BUILD_DIR [--runs N] [--only NAME ...]

VELK_RACE_RUNS sets the default number of runs per scenario and pinning.
"""

import argparse
import os
import signal
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS_DIR = os.path.dirname(HERE)
ROOT = os.path.dirname(TESTS_DIR)
SCENARIOS = os.path.join(HERE, "race_scenarios")
HANG_SECONDS = 20
PINNINGS = (1, 2)


def cpu_sets(width):
    """Disjoint sets of `width` CPUs that this process may use; children
    pinned to different sets run side by side without meeting."""
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < width:
        return []
    return [set(cpus[i:i + width]) for i in range(0, len(cpus) - width + 1, width)]


WIDEN_MARKER = "# race-stage: widen"


def child_env(build_dir, widened):
    env = {k: v for k, v in os.environ.items()
           if k not in ("VELK_BACKTRACE", "PYTHONSTARTUP", "LD_PRELOAD")}
    env["PYTHONPATH"] = os.pathsep.join([build_dir, TESTS_DIR])
    env["PYTHONFAULTHANDLER"] = "1"
    if widened:
        env["LD_PRELOAD"] = os.path.join(build_dir, "window_widener.so")
    return env


RUNS_MARKER = "# race-stage: runs "


def variants(path):
    """(label, widened) for each way the scenario runs."""
    with open(path) as source:
        widen = any(line.strip() == WIDEN_MARKER for line in source)
    return [("", False)] + ([(" (windows widened)", True)] if widen else [])


def own_runs(path, default):
    """The scenario's own count of runs, when it sets one below the default."""
    with open(path) as source:
        for line in source:
            if line.startswith(RUNS_MARKER):
                return min(default, int(line[len(RUNS_MARKER):]))
    return default


def run_once(path, cpus, env):
    """(outcome, detail): "ok", "crash" or "hang"."""
    started = subprocess.Popen(
        [sys.executable, path], cwd=ROOT, env=env, stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
        preexec_fn=lambda: os.sched_setaffinity(0, cpus), start_new_session=True)
    try:
        _, stderr = started.communicate(timeout=HANG_SECONDS)
    except subprocess.TimeoutExpired:
        os.killpg(started.pid, signal.SIGKILL)
        _, stderr = started.communicate()
        return "hang", stderr
    if started.returncode == 0:
        return "ok", b""
    return "crash", b"exit status %d\n%s" % (started.returncode, stderr)


def describe(status):
    if status.startswith(b"exit status -"):
        number = int(status.split(b"\n", 1)[0][len(b"exit status -"):])
        return "signal %s" % signal.Signals(number).name
    return status.split(b"\n", 1)[0].decode()


def run_scenario(path, width, runs, build_dir, widened):
    sets = cpu_sets(width)
    env = child_env(build_dir, widened)
    with ThreadPoolExecutor(max_workers=len(sets)) as pool:
        outcomes = list(pool.map(lambda i: run_once(path, sets[i % len(sets)], env), range(runs)))
    return outcomes


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build_dir")
    parser.add_argument("--runs", type=int, default=int(os.environ.get("VELK_RACE_RUNS", "100")))
    parser.add_argument("--only", nargs="*", default=None, help="scenario names (file stems)")
    options = parser.parse_args()
    build_dir = os.path.abspath(options.build_dir)
    names = sorted(n[:-3] for n in os.listdir(SCENARIOS) if n.endswith(".py"))
    if options.only:
        names = [n for n in names if n in options.only]
    start = time.monotonic()
    passed = failed = 0
    print("== race stage: %d scenarios, %d runs each on %s CPUs (this process may use %d)"
          % (len(names), options.runs, " and ".join(map(str, PINNINGS)),
             len(os.sched_getaffinity(0))), flush=True)
    for name in names:
        path = os.path.join(SCENARIOS, name + ".py")
        for (label, widened), width in [(v, w) for v in variants(path) for w in PINNINGS]:
            if not cpu_sets(width):
                print("%s%s: skipped on %d CPUs, this process may use fewer" % (name, label, width))
                continue
            began = time.monotonic()
            outcomes = run_scenario(path, width, own_runs(path, options.runs), build_dir, widened)
            crashes = [d for o, d in outcomes if o == "crash"]
            hangs = [d for o, d in outcomes if o == "hang"]
            print("%s%s: %d runs on %d CPU%s: %d crashes, %d hangs (%.1f s)"
                  % (name, label, len(outcomes), width, "" if width == 1 else "s", len(crashes),
                     len(hangs), time.monotonic() - began), flush=True)
            for kind, details in (("crash", crashes), ("hang", hangs)):
                if details:
                    kinds = sorted({describe(d) if kind == "crash" else "hang" for d in details})
                    print("  %s: %s; the first one's standard error ends:" % (kind, ", ".join(kinds)))
                    tail = details[0][-3000:].decode(errors="replace")
                    print("    " + tail.replace("\n", "\n    "))
            if crashes or hangs:
                failed += 1
            else:
                passed += 1
    print("race stage: %d passed, %d failed in %.1fs" % (passed, failed, time.monotonic() - start))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
