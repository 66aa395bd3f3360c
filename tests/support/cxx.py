"""How the tests and benchmarks get their C++: from the project's one CMake build (CMakeLists.txt
at the root), configured once into one build folder with the tests' and the benchmarks' options
and warnings as errors, then built by CMake and ninja target by target, rebuilding only what
changed. The flags every build shares come from cxx_flags.txt through the engine's target,
orvi_engine.

Run as a script, it configures and builds a folder for make and sanitize/run.sh:
    python tests/support/cxx.py FOLDER [--option NAME] [--build-type T] [--flags F] [TARGET ...]
"""

import argparse
import fcntl
import hashlib
import importlib.util
import os
import shlex
import shutil
import subprocess
import sys
import sysconfig
import types
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def compiler_command() -> list[str]:
    """$CXX with ORVI_CXXFLAGS: the same compiler and standard library as the module under test,
    since the library's hash map order reaches the results (`make test-libcxx` sets both)."""
    compiler = os.environ.get("CXX") or shutil.which("c++") or "g++"
    return [compiler, *shlex.split(os.environ.get("ORVI_CXXFLAGS", ""))]


def tool(name: str) -> str | None:
    """A build tool of this environment (lock/build.txt installs cmake and ninja), else PATH's."""
    beside = Path(sys.executable).with_name(name)
    return str(beside) if beside.exists() else shutil.which(name)


def configure_command(
    folder: Path,
    options: list[str],
    build_type: str,
    flags: list[str],
    definitions: dict[str, str] | None = None,
) -> list[str]:
    """The configuration of `folder`: the options named (ORVI_TESTS, ORVI_BENCHMARKS) on, the
    modules too only when named (ORVI_MODULES), with warnings as errors, `flags` after those
    of compiler_command() and the cache `definitions` (a benchmark's variables)."""
    import pybind11  # a requirement of the tests and the benchmarks alone

    compiler, *compiler_flags = compiler_command()
    command = [
        tool("cmake") or "cmake", "-S", str(ROOT), "-B", str(folder),
        f"-DCMAKE_BUILD_TYPE={build_type}", f"-DCMAKE_CXX_COMPILER={compiler}",
        f"-DCMAKE_CXX_FLAGS={shlex.join([*compiler_flags, *flags])}",
        f"-DPython_EXECUTABLE={sys.executable}", f"-Dpybind11_DIR={pybind11.get_cmake_dir()}",
        "-DORVI_WERROR=ON",
    ]  # fmt: skip
    if "ORVI_MODULES" not in options:
        command.append("-DORVI_MODULES=OFF")
    command += [f"-D{option}=ON" for option in options]
    command += [f"-D{name}={value}" for name, value in (definitions or {}).items()]
    ninja = tool("ninja")
    if ninja:
        command += ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={ninja}"]
    return command


def build(
    folder: Path,
    targets: list[str],
    options: list[str],
    build_type: str = "Release",
    flags: list[str] | None = None,
    definitions: dict[str, str] | None = None,
) -> Path:
    """Configures `folder` when it is new or was configured otherwise, builds `targets` there
    (all of them when empty) and returns the folder, where the programs and modules lie.
    Concurrent callers (the workers of a parallel run) take turns on a lock beside the folder,
    and find the build current after the first."""
    folder.parent.mkdir(parents=True, exist_ok=True)
    with open(folder.with_name(folder.name + ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        configure = configure_command(folder, options, build_type, flags or [], definitions)
        # The configuration is written last, so that one cut short is made again.
        configured = folder / "orvi-configuration.txt"
        if not configured.exists() or configured.read_text(encoding="utf-8") != shlex.join(
            configure
        ):
            run(configure)
            configured.write_text(shlex.join(configure), encoding="utf-8")
        command = [tool("cmake") or "cmake", "--build", str(folder)]
        if targets:
            command += ["--target", *targets]
        run(command)
    return folder


def run(command: list[str]) -> None:
    """Runs a step of the build quietly; when it fails, what it printed (the compiler's errors,
    which ninja writes to standard output) goes to standard error with the failure."""
    done = subprocess.run(
        command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, check=False
    )
    if done.returncode != 0:
        sys.stderr.write(done.stdout)
        raise subprocess.CalledProcessError(done.returncode, command, done.stdout)


# The targets of the tests and of the benchmarks, in one folder: the plain engine that both use is
# built once.
PROGRAM_OPTIONS = ["ORVI_TESTS", "ORVI_BENCHMARKS"]


def programs_folder() -> Path:
    """The build folder of the tests' and benchmarks' programs for this interpreter, compiler
    and flags: each combination keeps its own, so that one never undoes another's build."""
    key = "\0".join([sys.executable, *compiler_command()])
    return ROOT / "build" / f"programs-{hashlib.sha256(key.encode()).hexdigest()[:12]}"


def program(target: str) -> Path:
    """The path of the tests' program `target` (tests/CMakeLists.txt), built and current."""
    return build(programs_folder(), [target], PROGRAM_OPTIONS) / target


def module(target: str) -> Path:
    """The path of the extension module `target` (_orvi_plain, a benchmark's), built and
    current; its folder is the one to import it from."""
    folder = build(programs_folder(), [target], PROGRAM_OPTIONS)
    return folder / (target + sysconfig.get_config_var("EXT_SUFFIX"))


def imported(target: str) -> types.ModuleType:
    """The extension module `target`, built and current, imported from its file (not through
    sys.path, which holds the tests' own modules)."""
    location = importlib.util.spec_from_file_location(target, module(target))
    loaded = importlib.util.module_from_spec(location)
    location.loader.exec_module(loaded)
    return loaded


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder", type=Path)
    parser.add_argument("targets", nargs="*")
    parser.add_argument("--option", action="append", default=[], dest="options")
    parser.add_argument("--build-type", default="Release")
    parser.add_argument("--flags", default="")
    parser.add_argument("--configure-only", action="store_true")
    args = parser.parse_intermixed_args()
    if args.configure_only:
        run(configure_command(args.folder, args.options, args.build_type, shlex.split(args.flags)))
        return
    build(args.folder, args.targets, args.options, args.build_type, shlex.split(args.flags))


if __name__ == "__main__":
    main()
