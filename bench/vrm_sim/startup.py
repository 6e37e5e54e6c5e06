"""Start-up time of the VRM simulator: time from spawning it until its ports file exists (it is
written once both listeners accept), over several starts, for the shipped scenarios."""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SIM = os.path.join(ROOT, "testbed", "vrm_sim", "vrm_sim.py")
SCENARIOS = os.path.join(ROOT, "testbed", "vrm_sim", "scenarios")


def one_start(scenario):
    with tempfile.TemporaryDirectory() as d:
        ports = os.path.join(d, "ports.json")
        t0 = time.monotonic()
        proc = subprocess.Popen([sys.executable, SIM, "--data", d, "--ports-file", ports,
                                 "--scenario", scenario], stdout=subprocess.DEVNULL)
        try:
            while not os.path.exists(ports):
                if proc.poll() is not None:
                    raise RuntimeError("the simulator exited with %s" % proc.returncode)
                if time.monotonic() - t0 > 60:
                    raise RuntimeError("the simulator hangs")
                time.sleep(0.005)
            return time.monotonic() - t0
        finally:
            proc.terminate()
            proc.wait(60)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--rounds", type=int, default=10)
    args = ap.parse_args()
    print("%-12s %8s %8s %8s" % ("scenario", "median", "min", "max"))
    for name in ("basic.json", "large.json"):
        times = [one_start(os.path.join(SCENARIOS, name)) for _ in range(args.rounds)]
        print("%-12s %7.3fs %7.3fs %7.3fs" % (name, statistics.median(times), min(times), max(times)))


if __name__ == "__main__":
    main()
