"""How the tests and benchmarks compile C++: the project's shared flags (cxx_flags.txt) with
warnings as errors, and the compiler named by $CXX."""

import os
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
SUPPORT_DIR = ROOT / "tests" / "support"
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


def cmake() -> str:
    """The cmake of this environment (requirements-test.txt installs one), else the one on PATH."""
    beside = Path(sys.executable).with_name("cmake")
    return str(beside) if beside.exists() else shutil.which("cmake") or "cmake"


def build_program(source: Path, binary: Path, *flags: str) -> Path:
    """Builds one C++ program of the tests (a probe or a driver) against the engine's CMake
    target orvi_engine (tests/support/CMakeLists.txt), which carries the shared flags, with
    warnings as errors, the compiler of compiler_command() and `flags`; returns `binary`."""
    compiler, *compiler_flags = compiler_command()
    build_dir = binary.with_name(binary.name + ".cmake")
    configure = [
        cmake(), "-S", str(SUPPORT_DIR), "-B", str(build_dir), "-DCMAKE_BUILD_TYPE=",
        f"-DCMAKE_CXX_COMPILER={compiler}",
        f"-DCMAKE_CXX_FLAGS={shlex.join(['-O2', *compiler_flags, *flags])}",
        "-DORVI_WERROR=ON", f"-DORVI_PROGRAM={binary.name}", f"-DORVI_PROGRAM_SOURCE={source}",
        f"-DCMAKE_RUNTIME_OUTPUT_DIRECTORY={binary.parent}",
    ]  # fmt: skip
    subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
    subprocess.run([cmake(), "--build", str(build_dir)], check=True, stdout=subprocess.DEVNULL)
    return binary
