"""Puts a benchmark and every tool it runs on the same cores with the same
thread count. Import it before NumPy or any tool, whose thread pools read
their settings when they load:

    import same_cores
    PINNING = same_cores.pin()   # from --cores / --threads in sys.argv

--cores takes a list such as 4,5 or 4-7 (default: the first two cores this
process may run on); --threads defaults to the number of those cores. The
process and every thread it starts then run only there (sched_setaffinity is
inherited), and OpenMP (kelvor, point-cloud-utils), libigl's own pool
(libigl, gpytoolbox, point-cloud-utils) and the BLAS libraries are told the
same thread count. Open3D takes it per call (`nthreads`); Warp's CPU kernels
run on one thread whatever is set.
"""

import argparse
import os
import sys

THREAD_SETTINGS = ("OMP_NUM_THREADS", "IGL_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")


def parse_cores(text):
    cores = []
    for part in text.split(","):
        low, _, high = part.partition("-")
        cores.extend(range(int(low), int(high or low) + 1))
    return sorted(set(cores))


class Pinning:
    def __init__(self, cores, threads):
        self.cores, self.threads = cores, threads

    def describe(self):
        load = ", ".join(f"{v:.1f}" for v in os.getloadavg())
        return (f"cores {','.join(map(str, self.cores))} (of {os.cpu_count()}), {self.threads} threads for every "
                f"tool ({', '.join(f'{k}={os.environ[k]}' for k in THREAD_SETTINGS)}; "
                f"Open3D nthreads={self.threads}; Warp's CPU kernels: 1 thread); load average {load}")


def pin(argv=None):
    """Pins this process from --cores / --threads (left in argv for the
    script's own parser) and sets every tool's thread count."""
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--cores")
    parser.add_argument("--threads", type=int)
    known, _ = parser.parse_known_args(sys.argv[1:] if argv is None else argv)
    allowed = sorted(os.sched_getaffinity(0))
    cores = parse_cores(known.cores) if known.cores else allowed[:2]
    threads = known.threads or len(cores)
    os.sched_setaffinity(0, cores)
    for name in THREAD_SETTINGS:
        os.environ[name] = str(threads)
    return Pinning(cores, threads)


def add_arguments(parser):
    """The options pin() reads, for the script's --help."""
    parser.add_argument("--cores", help="cores every tool runs on, e.g. 4,5 or 4-7 (default: the first two allowed)")
    parser.add_argument("--threads", type=int, help="threads of every tool (default: one per core of --cores)")
