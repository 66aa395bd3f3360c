"""How the tests and benchmarks compile C++: the project's shared flags (cxx_flags.txt) with
warnings as errors, and the compiler named by $CXX."""

import os
import shlex
import shutil
import subprocess
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
SOURCE_DIR = ROOT / "src"
SHARED_FLAGS_FILE = ROOT / "cxx_flags.txt"


def shared_cxx_flags() -> list[str]:
    """The flags of cxx_flags.txt, and -Werror: the file leaves it out so that a user's install
    never stops on a newer compiler's warning, while every build of the tests must show none."""
    lines = SHARED_FLAGS_FILE.read_text(encoding="utf-8").splitlines()
    return [line.strip() for line in lines if line.startswith("-")] + ["-Werror"]


def compiler_command() -> list[str]:
    """$CXX with ORVI_CXXFLAGS: the same compiler and standard library as the module under test,
    since the library's hash map order reaches the results (`make test-libcxx` sets both)."""
    compiler = os.environ.get("CXX") or shutil.which("c++") or "g++"
    return [compiler, *shlex.split(os.environ.get("ORVI_CXXFLAGS", ""))]


def build_program(source: Path, binary: Path, *flags: str) -> Path:
    """Compiles one C++ source against the engine's headers (src/) into `binary`."""
    command = [
        *compiler_command(),
        "-O2",
        *shared_cxx_flags(),
        *flags,
        f"-I{SOURCE_DIR}",
        str(source),
    ]
    subprocess.run([*command, "-o", str(binary), "-pthread"], check=True)
    return binary
