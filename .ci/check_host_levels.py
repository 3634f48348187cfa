"""Checks that a module built with several host instruction-set levels runs
nothing above the lowest level unless the dispatch chose a higher one.

Every function that the lowest level's objects define (the engine outside the
levels' units, the bindings, the lowest level's own units, and the standard
library's and Thrust's inline code they use) must be, in the linked module,
free of the instructions of the higher levels: AVX, AVX2, AVX-512 (VEX and EVEX
encodings, ymm/zmm/mask registers) and the BMI, LZCNT and MOVBE integer ones.
A violation means the linker kept a higher level's copy of a function shared
between levels, which an older CPU would die on.

    python .ci/check_host_levels.py BUILD_DIR MODULE_OR_EXECUTABLE
"""

import re
import subprocess
import sys
from pathlib import Path

HIGHER_LEVELS = ("kelvor_host_avx2.dir", "kelvor_host_avx512.dir")
# tzcnt is left out: it is `rep bsf`, which older CPUs run as bsf, and
# baseline code uses it.
INTEGER_EXTENSIONS = {"andn", "bextr", "blsi", "blsmsk", "blsr", "bzhi", "mulx", "pdep", "pext", "rorx", "sarx",
                      "shlx", "shrx", "lzcnt", "movbe"}
VECTOR_REGISTER = re.compile(r"%(ymm|zmm)\d+|%k[0-7]\b")


def defined_functions(objects):
    """The global and weak functions the objects define."""
    names = set()
    for chunk in range(0, len(objects), 200):
        out = subprocess.run(["nm", "--defined-only", *map(str, objects[chunk:chunk + 200])],
                             capture_output=True, text=True, check=True).stdout
        for line in out.splitlines():
            parts = line.split()
            if len(parts) == 3 and parts[1] in ("T", "W"):
                names.add(parts[2])
    return names


def functions_of(binary):
    """{name: [instruction mnemonics and operands]} of the binary's code."""
    out = subprocess.run(["objdump", "-d", "--no-show-raw-insn", "--no-addresses", str(binary)],
                         capture_output=True, text=True, check=True).stdout
    functions, current = {}, None
    for line in out.splitlines():
        if line.startswith("<") and line.endswith(">:"):
            current = functions.setdefault(line[1:-2], [])
        elif current is not None and line.startswith("\t"):
            current.append(line.strip())
    return functions


def uses_higher_level(instructions):
    for instruction in instructions:
        mnemonic = instruction.split(None, 1)[0] if instruction else ""
        if mnemonic in ("rep", "repz", "repnz", "lock", "notrack", "bnd", "data16") and " " in instruction:
            mnemonic = instruction.split()[1]
        if (mnemonic.startswith("v") and mnemonic not in ("verr", "verw")) or mnemonic in INTEGER_EXTENSIONS:
            return instruction
        if VECTOR_REGISTER.search(instruction):
            return instruction
    return None


def main(build_dir, binary):
    objects = [o for o in Path(build_dir).rglob("*.o") if not any(level in o.parts for level in HIGHER_LEVELS)]
    higher = [o for o in Path(build_dir).rglob("*.o") if any(level in o.parts for level in HIGHER_LEVELS)]
    if not higher:
        sys.exit(f"no objects of a higher level under {build_dir}: not a build with several levels")
    lowest = defined_functions(objects)
    functions = functions_of(binary)
    checked = [name for name in lowest if name in functions]
    if not checked:
        sys.exit(f"none of the lowest level's {len(lowest)} functions found in {binary}")
    bad = {name: uses_higher_level(functions[name]) for name in checked}
    bad = {name: what for name, what in bad.items() if what}
    # The check means something only if the higher levels' code is there.
    if not any(uses_higher_level(code) for name, code in functions.items() if name not in lowest):
        sys.exit(f"{binary} has no code of a higher level at all")
    for name, what in sorted(bad.items()):
        print(f"lowest-level function with higher-level code: {name}: {what}")
    print(f"{len(checked)} lowest-level functions of {binary} checked, {len(bad)} with higher-level code")
    return 1 if bad else 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2]))
