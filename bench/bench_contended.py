"""Contended measurement: build and compute times on a quiet machine and
while another process keeps every core busy (one busy-loop process per
core), interleaved round by round, with the ratio contended / quiet.

    python bench/bench_contended.py [--faces-subdivisions 6] [--queries 100000] [--rounds 5]

Each configuration runs in a child process, so that OpenMP settings given
with --env (e.g. --env OMP_WAIT_POLICY=active) apply from the start; the
module's own behaviour is what runs without --env. The machine's other load
adds noise: compare ratios from one run, not across runs."""

import argparse
import json
import os
import subprocess
import sys
import time

CHILD = r"""
import json, os, sys, time
import numpy as np
import trimesh
import kelvor_module

subdivisions, query_count, repeats = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
sphere = trimesh.creation.icosphere(subdivisions=subdivisions)
soup = np.ascontiguousarray(sphere.vertices[sphere.faces], dtype=np.float32)
queries = np.random.default_rng(0).uniform(-1.2, 1.2, size=(query_count, 3)).astype(np.float32)
devnull = os.open(os.devnull, os.O_WRONLY)
saved = os.dup(1)
os.dup2(devnull, 1)  # the construction line
engine = kelvor_module.KelvorEngine(soup)
engine.compute(queries)  # threads started, memory touched
times = {"build": [], "compute": []}
for _ in range(repeats):
    start = time.perf_counter(); kelvor_module.KelvorEngine(soup); times["build"].append(time.perf_counter() - start)
    start = time.perf_counter(); engine.compute(queries); times["compute"].append(time.perf_counter() - start)
os.dup2(saved, 1)
print(json.dumps({key: min(values) for key, values in times.items()}))
"""


def measure(args, env):
    child = subprocess.run([sys.executable, "-c", CHILD, str(args.faces_subdivisions), str(args.queries),
                            str(args.repeats)], capture_output=True, text=True, env=env, check=True)
    return json.loads(child.stdout)


def busy_processes():
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(os.cpu_count())]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--faces-subdivisions", type=int, default=6, help="icosphere subdivisions of the soup")
    parser.add_argument("--queries", type=int, default=100_000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--repeats", type=int, default=3, help="timed calls per child; the best counts")
    parser.add_argument("--env", action="append", default=[], help="NAME=VALUE for the measured child")
    args = parser.parse_args()
    env = dict(os.environ, **dict(item.split("=", 1) for item in args.env))

    best = {"quiet": {}, "contended": {}}
    for _ in range(args.rounds):
        for state in ("quiet", "contended"):
            busy = busy_processes() if state == "contended" else []
            try:
                time.sleep(0.2 if busy else 0.0)
                result = measure(args, env)
            finally:
                for process in busy:
                    process.kill()
                    process.wait()
            for key, value in result.items():
                best[state][key] = min(value, best[state].get(key, float("inf")))
    print(f"cores {os.cpu_count()}, env {args.env or 'none'}; best of {args.rounds} rounds x {args.repeats} calls")
    for key in ("build", "compute"):
        quiet, contended = best["quiet"][key], best["contended"][key]
        print(f"{key:8s} quiet {quiet * 1e3:9.1f} ms  contended {contended * 1e3:9.1f} ms  "
              f"ratio {contended / quiet:6.2f}")


if __name__ == "__main__":
    main()
