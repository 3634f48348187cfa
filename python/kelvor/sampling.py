"""Training samples of many meshes: points uniform in each mesh's box and
near its surface, with occupancy, winding number and signed distance, one
``.npz`` file per mesh.

`sample_mesh` does one mesh; `sample` runs it over many, in worker processes
on the local cores or on a Dask cluster, skipping meshes whose file already
exists and reporting the files it could not use.
"""

import contextlib
import dataclasses
import os
import resource
import signal
import subprocess
import sys
import threading
import time
import zlib
from multiprocessing.connection import Connection, wait
from pathlib import Path

import numpy as np

FIELDS = ("occupancy", "winding_number", "sdf")


@dataclasses.dataclass
class SampleResult:
    """What became of one mesh: `status` is "done" (written now),
    "skipped" (its file existed) or "failed" (with the `reason`)."""

    mesh: str
    output: str
    status: str
    reason: str = ""
    seconds: float = 0.0


def output_name(mesh):
    """The output file's name for a mesh file: its stem, and a short hash of
    its full path so that meshes of the same name in different folders do
    not overwrite each other."""
    path = Path(mesh).resolve()
    return f"{path.stem}-{zlib.crc32(str(path).encode()):08x}.npz"


def sample_mesh(mesh, output, *, uniform=100_000, near=100_000, sigmas=(0.005, 0.02), padding=0.1,
                fields=FIELDS, seed=0):
    """Sample one mesh and write its points and values to `output`.

    Parameters
    ----------
    mesh : str or os.PathLike
        A mesh file (any format `kelvor.load` reads as triangles).
    output : str or os.PathLike
        The ``.npz`` file to write, whole or not at all.
    uniform : int, optional
        Points uniform in the mesh's bounding box grown by `padding` times
        its extent on each side.
    near : int, optional
        Points near the surface: area-uniform surface points moved by a
        Gaussian offset whose standard deviation is each of `sigmas` times
        the box's diagonal in turn (an equal share each).
    sigmas : sequence of float, optional
        Offset scales, relative to the bounding box's diagonal.
    padding : float, optional
        See `uniform`.
    fields : sequence of str, optional
        Which values to store, of "occupancy" (bool, `Surface.contains`),
        "winding_number" (float32) and "sdf" (float32,
        `Surface.signed_distance`: negative inside).
    seed : int, optional
        Seed of the mesh's random points, combined with the mesh file's
        name, so that a mesh gets the same points in any order and on any
        worker.

    Returns
    -------
    dict
        The number of points and faces written.

    Raises
    ------
    ValueError
        For a file that holds no usable triangles, or bad parameters.

    Notes
    -----
    The file holds ``points`` (N, 3) float32, ``kind`` (N,) uint8 (0 for
    the uniform points, k for those of the k-th offset scale), the chosen
    fields, ``sigmas`` and ``bounds`` (the box's lowest and highest corner).
    """
    from . import io
    from .surface import Surface

    unknown = sorted(set(fields) - set(FIELDS))
    if unknown:
        raise ValueError(f"unknown fields {unknown}; choose from {list(FIELDS)}")
    if uniform < 0 or near < 0 or (near and not len(sigmas)):
        raise ValueError("uniform and near must be non-negative, and near points need at least one sigma")
    vertices, faces = _mesh_arrays(Path(mesh))
    vertices = np.asarray(vertices, dtype=np.float64)
    faces = np.asarray(faces, dtype=np.int64)
    surface = Surface(vertices, faces)

    rng = np.random.default_rng([seed, zlib.crc32(Path(mesh).name.encode())])
    low, high = surface.bounds
    extent = high - low
    largest = extent.max() or 1.0
    pad = padding * np.where(extent > 0, extent, largest)
    low, high = low - pad, high + pad
    diagonal = float(np.linalg.norm(high - low))

    triangles = vertices[faces]
    areas = 0.5 * np.linalg.norm(np.cross(triangles[:, 1] - triangles[:, 0], triangles[:, 2] - triangles[:, 0]), axis=1)
    if near and not areas.sum() > 0:
        raise ValueError("the mesh has no area to sample near")
    shares = np.diff(np.linspace(0, near, len(sigmas) + 1).round().astype(np.int64)) if near else []
    chunks, kinds = [rng.uniform(low, high, size=(uniform, 3))], [np.zeros(uniform, np.uint8)]
    for k, (sigma, count) in enumerate(zip(sigmas, shares), start=1):
        face = rng.choice(len(faces), size=count, p=areas / areas.sum())
        r1, r2 = np.sqrt(rng.random(count)), rng.random(count)
        a, b, c = triangles[face, 0], triangles[face, 1], triangles[face, 2]
        on_surface = (1 - r1)[:, None] * a + (r1 * (1 - r2))[:, None] * b + (r1 * r2)[:, None] * c
        chunks.append(on_surface + rng.normal(scale=sigma * diagonal, size=(count, 3)))
        kinds.append(np.full(count, k, np.uint8))
    points = np.concatenate(chunks).astype(np.float32)

    values = {"points": points, "kind": np.concatenate(kinds), "sigmas": np.asarray(sigmas, np.float64),
              "bounds": np.stack([low, high])}
    if "occupancy" in fields:
        values["occupancy"] = surface.contains(points)
    if "winding_number" in fields:
        values["winding_number"] = surface.winding_number(points)
    if "sdf" in fields:
        values["sdf"] = surface.signed_distance(points)
    with io.written(output) as file:
        np.savez(file, **values)
    return {"points": len(points), "faces": len(faces)}


def _mesh_arrays(path):
    """(vertices, faces) of a mesh file, through the package's readers."""
    from . import io

    if path.is_dir():
        raise ValueError("a folder, not a mesh file")
    if not path.is_file():
        raise ValueError("no such file")
    if path.suffix.lower() == ".ply":
        vertices, faces, _ = io._read_ply(path)
    else:
        vertices, faces = io._read_mesh(path)
    if len(faces) == 0:
        raise ValueError("no faces (a point cloud or an empty mesh), nothing to sample")
    return vertices, faces


def sample(meshes, folder, *, workers=None, threads=1, memory=None, scheduler=None, overwrite=False,
           progress=None, **options):
    """Sample many meshes (see `sample_mesh`), one ``.npz`` file each in
    `folder`.

    Meshes whose file exists already are skipped, so a run that was
    interrupted resumes where it stopped. A mesh that cannot be used (an
    unreadable or empty file, too large for the memory, a crash of its
    worker) is reported, and the others go on.

    Parameters
    ----------
    meshes : iterable of str or os.PathLike
        Mesh files.
    folder : str or os.PathLike
        Where the ``.npz`` files go (made if missing); each is named by
        `output_name`.
    workers : int, optional
        Worker processes on this machine (default: the processors divided by
        `threads`).
    threads : int, optional
        Threads of each worker's queries (default 1: the meshes themselves
        keep the cores busy).
    memory : float, optional
        Largest address space of a worker, in bytes (default: this machine's
        memory divided among the workers); a mesh that needs more fails with
        "out of memory".
    scheduler : str, optional
        Address of a Dask scheduler (``tcp://host:8786``): the meshes run as
        tasks on its workers (their memory limits apply) instead of local
        processes.
    overwrite : bool, optional
        Sample meshes again even where their file exists.
    progress : bool, optional
        Show a progress bar over the meshes (default: when standard error is
        a terminal).
    **options
        Passed on to `sample_mesh`.

    Returns
    -------
    list of SampleResult
        One per mesh, in the order given.
    """
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    jobs, results = [], {}
    for mesh in meshes:
        output = folder / output_name(mesh)
        for stale in folder.glob(f".{output.name}.*.part"):  # left by a worker that was killed
            stale.unlink(missing_ok=True)
        if output.exists() and not overwrite:
            results[str(mesh)] = SampleResult(str(mesh), str(output), "skipped")
        else:
            jobs.append((str(mesh), str(output)))
    order = [str(m) for m in meshes] if isinstance(meshes, (list, tuple)) else None
    from tqdm.auto import tqdm

    bar = tqdm(total=len(jobs), unit="mesh", disable=(not sys.stderr.isatty()) if progress is None else not progress)
    try:
        run = _on_dask(scheduler) if scheduler else _on_processes(workers, threads, memory)
        for result in run(jobs, options):
            results[result.mesh] = result
            bar.update()
    finally:
        bar.close()
    return [results[m] for m in (order or results)]


def _attempt(mesh, output, options):
    """sample_mesh as a SampleResult: every failure becomes a reason."""
    began = time.perf_counter()
    try:
        sample_mesh(mesh, output, **options)
    except MemoryError:
        reason = "out of memory"
    except (ValueError, OSError) as error:
        reason = str(error).removeprefix(f"{mesh}: ")  # the report names the mesh itself
    except Exception as error:  # a reader's or the engine's own failure: reported, not raised
        reason = f"{type(error).__name__}: {error}"
    else:
        return SampleResult(mesh, output, "done", "", time.perf_counter() - began)
    return SampleResult(mesh, output, "failed", reason, time.perf_counter() - began)


def _on_dask(address):
    def run(jobs, options):
        from distributed import Client, as_completed

        with Client(address) as client:
            futures = [client.submit(_attempt, mesh, output, options, pure=False) for mesh, output in jobs]
            for future in as_completed(futures):
                yield future.result()

    return run


def _on_processes(workers, threads, memory):
    """Local worker processes, each started with its own thread count (the
    OpenMP runtime reads it when it loads) and address-space limit; a worker
    that dies is reported against its mesh and replaced."""
    threads = max(1, int(threads))
    workers = max(1, int(workers or (os.cpu_count() or 1) // threads))
    if memory is None:
        memory = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / workers

    def run(jobs, options):
        pending, pool = list(reversed(jobs)), []
        try:
            with _DeferredInterrupt() as interrupt:
                yield from serve(pending, pool, options, interrupt)
        finally:
            for worker in pool:
                worker.stop()

    def serve(pending, pool, options, interrupt):
        while pending or any(w.job for w in pool):
            interrupt.check()
            for worker in pool:
                if worker.job is None and pending:
                    worker.give(pending.pop(), options)
            while pending and len(pool) < workers:
                pool.append(_Worker(threads, int(memory)))
                pool[-1].give(pending.pop(), options)
            busy = {worker.reader: worker for worker in pool if worker.job}
            # A bounded wait, so that a deferred Ctrl-C is raised soon.
            for reader in wait(list(busy), timeout=0.2):
                worker = busy[reader]
                result = worker.take()
                if not worker.alive:
                    pool.remove(worker)
                yield result

    return run


class _DeferredInterrupt:
    """Ctrl-C recorded while the workers run and raised where the loop calls
    `check`: raised by the signal handler itself it may land in a finalizer
    (a closing pipe's), which prints it and swallows it. Only the main
    thread handles signals, and a process that ignores Ctrl-C (a background
    job) keeps ignoring it."""

    def __enter__(self):
        self.seen, self.previous = False, None
        if threading.current_thread() is threading.main_thread():
            if signal.getsignal(signal.SIGINT) is not signal.SIG_IGN:
                self.previous = signal.signal(signal.SIGINT, self._record)
        return self

    def _record(self, *_):
        self.seen = True

    def check(self):
        if self.seen:
            raise KeyboardInterrupt

    def __exit__(self, *_):
        if self.previous is not None:
            signal.signal(signal.SIGINT, self.previous)


class _Worker:
    """A Python process serving sample jobs over a pair of pipes."""

    def __init__(self, threads, memory):
        to_child, from_parent = os.pipe()
        to_parent, from_child = os.pipe()
        env = dict(os.environ, OMP_NUM_THREADS=str(threads))
        # A process group of its own: Ctrl-C reaches the parent alone, which
        # then stops its workers.
        self.process = subprocess.Popen(
            [sys.executable, "-c", f"from kelvor.sampling import _serve; _serve({to_child}, {from_child}, {memory})"],
            env=env, pass_fds=(to_child, from_child), stdin=subprocess.DEVNULL, start_new_session=True)
        os.close(to_child)
        os.close(from_child)
        self.writer, self.reader = Connection(from_parent, readable=False), Connection(to_parent, writable=False)
        self.job, self.alive = None, True

    def give(self, job, options):
        self.job = job
        self.writer.send((*job, options))

    def take(self):
        mesh, output = self.job
        self.job = None
        try:
            return self.reader.recv()
        except EOFError:
            self.alive = False
            code = self.process.wait()
            reason = f"the worker died (signal {-code})" if code < 0 else f"the worker exited with status {code}"
            return SampleResult(mesh, output, "failed", reason)

    def stop(self):
        """Ends the worker: at once if it is busy (its file is removed), else
        when it has read the end of its jobs."""
        with contextlib.suppress(OSError):
            self.writer.close()
        if self.job is not None:
            self.process.terminate()
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.reader.close()


def _serve(reader_fd, writer_fd, memory):
    """A worker's loop: jobs in, results out, until the parent closes its
    end. SIGTERM (the parent stopping) and Ctrl-C end it quietly; the file
    being written is removed."""
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    with contextlib.suppress(ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_AS, (memory, memory))
    reader, writer = Connection(reader_fd, writable=False), Connection(writer_fd, readable=False)
    try:
        while True:
            mesh, output, options = reader.recv()
            writer.send(_attempt(mesh, output, options))
    except (EOFError, BrokenPipeError):
        return
    except KeyboardInterrupt:
        os._exit(130)  # the file being written is gone already; skip the interpreter's teardown
