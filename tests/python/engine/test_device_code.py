"""The CUDA device code inside the built module, read with cuobjdump.

Every architecture from 7.5 up that the installed nvcc supports must carry
machine code for every kernel, and the lowest one PTX as well, so that a GPU
newer than all of them can still compile the kernels when the module loads. No
kernel may need more registers than a multiprocessor has for one block of its
largest launch, more than 48 KB of static shared memory, or local memory
(a register spill) beyond the few bytes listed in LOCAL_ARRAYS.

The tests skip when the module was built without CUDA or cuobjdump cannot be
found, unless KELVOR_REQUIRE_DEVICE_CODE=1 (set by .ci/run when it builds the
CUDA device), which turns both into failures. KELVOR_CUDA_ARCHS (numbers such
as "75;90") names the architectures of a build limited to them. Run as a script to check any
binary or object file:

    python tests/python/engine/test_device_code.py \
        build/cuda/CMakeFiles/kelvor_cuda_units.dir/src/cpp/targets/cuda_points.cu.o
"""

from __future__ import annotations

import dataclasses
import glob
import os
import re
import shutil
import subprocess
import sys

import pytest

REGISTERS_PER_BLOCK = 64 * 1024
STATIC_SHARED_LIMIT = 48 * 1024  # more needs the dynamic opt-in
# Threads per block assumed for a kernel that does not declare its maximum.
LARGEST_BLOCK = 1024
LOWEST_ARCH = 75
# Kernels allowed some local memory, with the most bytes each may use; any
# other kernel, or more bytes, fails. The collapse keeps its child list of
# eight binary node indices with its count in thread-private memory by design
# (48 bytes, 56 in the layout of the 10.x-12.x compilers). CUB's one-sweep
# radix sort of 32-bit keys (the indexed mesh's vertex-to-corner table) keeps
# 8 bytes of stack on 10.0 and later; that kernel is the library's own. The
# point cloud's nearest walk keeps 8 bytes of stack on 10.0 and later (its
# triangle twin none; the cause is not found yet).
LOCAL_ARRAYS = {
    "convert_binary_tree_to_bvh8_kernel": 56,
    "DeviceRadixSortOnesweepKernel": 8,
    "NearestQueriesBody": 8,
}


@dataclasses.dataclass
class Kernel:
    arch: int
    name: str
    registers: int
    stack: int
    shared: int
    local: int
    max_threads: int | None = None


@dataclasses.dataclass
class DeviceCode:
    cubins: dict  # arch -> number of cubins
    ptx: list  # arch of every PTX file
    kernels: list


def find_tool(name, env_var):
    """A CUDA tool from the environment, PATH, the nvidia-* wheels or the toolkit."""
    candidates = [os.environ.get(env_var), shutil.which(name)]
    try:
        import nvidia

        for root in nvidia.__path__:
            candidates += sorted(glob.glob(os.path.join(root, "*", "bin", name)))
    except ImportError:
        pass
    candidates.append(os.path.join(os.environ.get("CUDA_HOME", "/usr/local/cuda"), "bin", name))
    return next((c for c in candidates if c and os.access(c, os.X_OK)), None)


def supported_archs(nvcc):
    listed = subprocess.run([nvcc, "--list-gpu-arch"], capture_output=True, text=True, check=True).stdout
    return sorted({int(a) for a in re.findall(r"compute_(\d+)", listed) if int(a) >= LOWEST_ARCH})


def run(cuobjdump, *args):
    done = subprocess.run([cuobjdump, *args], capture_output=True, text=True)
    if done.returncode != 0 and "does not contain device code" not in done.stderr:
        raise RuntimeError(f"cuobjdump {' '.join(args)} failed: {done.stderr.strip()}")
    return done.stdout


def parse_arch(text):
    return int(re.fullmatch(r"sm_(\d+)[a-z]?", text).group(1))


def read_device_code(binary, cuobjdump):
    cubins, ptx = {}, []
    for arch in re.findall(r"^ELF file\s+\d+: .*\.(sm_\d+[a-z]?)\.cubin$", run(cuobjdump, "-lelf", binary), re.M):
        cubins[parse_arch(arch)] = cubins.get(parse_arch(arch), 0) + 1
    for arch in re.findall(r"^PTX file\s+\d+: .*\.(sm_\d+[a-z]?)\.ptx$", run(cuobjdump, "-lptx", binary), re.M):
        ptx.append(parse_arch(arch))

    kernels, arch, name = [], None, None
    for line in run(cuobjdump, "-res-usage", binary).splitlines():
        if m := re.match(r"arch = (sm_\d+[a-z]?)", line):
            arch = parse_arch(m.group(1))
        elif m := re.match(r"\s*Function (\S+):", line):
            name = m.group(1)
        elif name and (m := re.match(r"\s*REG:(\d+) STACK:(\d+) SHARED:(\d+) LOCAL:(\d+)", line)):
            kernels.append(Kernel(arch, name, *map(int, m.groups())))
            name = None

    # The declared maximum block size (__launch_bounds__) of each kernel, per
    # architecture, from the .nv.info section of the kernel in each ELF.
    max_threads, arch, section, attribute = {}, None, None, None
    for line in run(cuobjdump, "-elf", binary).splitlines():
        if m := re.match(r"arch = (sm_\d+[a-z]?)", line):
            arch = parse_arch(m.group(1))
        elif m := re.match(r"^\.nv\.info\.(\S+)$", line):
            section = m.group(1)
        elif line.startswith("."):
            section = None
        elif m := re.match(r"\s*Attribute:\s*(\w+)", line):
            attribute = m.group(1)
        elif section and attribute == "EIATTR_MAX_THREADS" and (m := re.match(r"\s*Value:\s*(.*)", line)):
            dims = [int(v, 16) for v in m.group(1).split()]
            max_threads[(arch, section)] = dims[0] * dims[1] * dims[2]
    for kernel in kernels:
        kernel.max_threads = max_threads.get((kernel.arch, kernel.name))
    return DeviceCode(cubins, ptx, kernels)


def coverage_problems(code, archs):
    """Architectures of `archs` that lack machine code for some kernel, and a
    missing PTX fallback, as readable lines."""
    if not code.cubins:
        return ["no device code at all"]
    found = []
    objects = max(code.cubins.values())  # each object with device code has one cubin per arch
    names = {k.name for k in code.kernels}
    for arch in archs:
        present = {k.name for k in code.kernels if k.arch == arch}
        if code.cubins.get(arch, 0) < objects:
            found.append(f"sm_{arch}: {code.cubins.get(arch, 0)} cubin(s), expected {objects}")
        elif missing := names - present:
            found.append(f"sm_{arch}: no machine code for {len(missing)} kernel(s), e.g. {sorted(missing)[0]}")
    lowest = min(archs)
    with_ptx = sum(1 for a in code.ptx if a <= lowest)
    if with_ptx < objects:
        found.append(f"PTX for compute_{lowest} or lower in {with_ptx} of {objects} object(s): "
                     "a GPU newer than every cubin could not load the others")
    return found


def resource_problems(code):
    """Kernels that cannot launch with their largest block, or that spill."""
    found = []
    for k in code.kernels:
        threads = k.max_threads or LARGEST_BLOCK
        where = f"sm_{k.arch} {k.name}"
        if k.registers * threads > REGISTERS_PER_BLOCK:
            found.append(f"{where}: {k.registers} registers x {threads} threads > {REGISTERS_PER_BLOCK}")
        if k.shared > STATIC_SHARED_LIMIT:
            found.append(f"{where}: {k.shared} bytes of static shared memory > {STATIC_SHARED_LIMIT}")
        allowed = next((b for name, b in LOCAL_ARRAYS.items() if name in k.name), 0)
        if k.stack + k.local > allowed:
            found.append(f"{where}: uses local memory (stack {k.stack} bytes, local {k.local} bytes, "
                         f"{allowed} allowed)")
    return found


def module_binary():
    import kelvor_module

    return kelvor_module.__file__


@pytest.fixture(scope="module")
def device_code():
    required = os.environ.get("KELVOR_REQUIRE_DEVICE_CODE") == "1"
    unavailable = pytest.fail if required else pytest.skip
    cuobjdump = find_tool("cuobjdump", "KELVOR_CUOBJDUMP")
    if cuobjdump is None:
        unavailable("cuobjdump not found (pip install nvidia-cuda-cuobjdump)")
    code = read_device_code(module_binary(), cuobjdump)
    if not code.cubins:
        unavailable("the module was built without the CUDA device")
    return code


@pytest.fixture(scope="module")
def archs():
    chosen = os.environ.get("KELVOR_CUDA_ARCHS")  # a build limited to these (as .ci/run passes it on)
    if chosen:
        return sorted({int(a) for a in re.split(r"[;,\s]+", chosen) if a})
    nvcc = find_tool("nvcc", "KELVOR_NVCC")
    if nvcc is None:
        pytest.skip("nvcc not found: the architectures it supports are unknown")
    return supported_archs(nvcc)


def test_every_supported_architecture_has_machine_code_and_the_lowest_ptx(device_code, archs):
    assert coverage_problems(device_code, archs) == []


def test_kernels_fit_their_blocks_and_never_spill(device_code):
    assert resource_problems(device_code) == []


def test_the_checks_can_fail(device_code, archs):
    # The same device code judged against one architecture more, and with one
    # kernel spilling or too large for its block, must be refused.
    assert any(p.startswith("sm_999:") for p in coverage_problems(device_code, archs + [999]))
    first = device_code.kernels[0]
    collapse = next(k for k in device_code.kernels if "convert_binary_tree_to_bvh8_kernel" in k.name)
    broken = [dataclasses.replace(first, stack=8), dataclasses.replace(first, registers=128, max_threads=1024),
              dataclasses.replace(collapse, stack=LOCAL_ARRAYS["convert_binary_tree_to_bvh8_kernel"] + 8)]
    assert len(resource_problems(dataclasses.replace(device_code, kernels=broken))) == 3


if __name__ == "__main__":
    tool = find_tool("cuobjdump", "KELVOR_CUOBJDUMP")
    nvcc = find_tool("nvcc", "KELVOR_NVCC")
    if tool is None or nvcc is None:
        sys.exit("needs cuobjdump and nvcc")
    exit_code = 0
    for path in sys.argv[1:]:
        code = read_device_code(path, tool)
        found = coverage_problems(code, supported_archs(nvcc)) + resource_problems(code)
        print(f"{path}: {len(code.kernels)} kernel images, cubins {dict(sorted(code.cubins.items()))}, "
              f"PTX {sorted(code.ptx)}")
        for p in found:
            print("  " + p)
        exit_code |= bool(found)
    sys.exit(exit_code)
