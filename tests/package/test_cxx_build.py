"""The one C++ build (CMakeLists.txt at the root), read from the compile_commands.json of its
configurations: every C++ source of the tree is compiled by one of its targets (so that the
tests, the benchmarks and clang-tidy find it there), every compile command carries the flags of
cxx_flags.txt with warnings as errors, and a user's configuration, the wheel's, compiles the
two modules alone."""

import json
import shlex
from pathlib import Path

import pytest
from cxx import ROOT, configure_command, run

pytestmark = pytest.mark.uninstrumented

EVERY_OPTION = ["ORVI_MODULES", "ORVI_TESTS", "ORVI_BENCHMARKS"]
UNSAFE = ("-ffast-math", "-Ofast", "-march=native", "-ffp-contract=fast", "-ffp-contract=on")


def compile_commands(folder: Path, options: list[str]) -> dict[Path, list[list[str]]]:
    """Source (relative to the tree) -> the commands that compile it, in the configuration of
    `options`; with none, that of a user's install, which sets no option of the project."""
    command = configure_command(folder, options or ["ORVI_MODULES"], "Release", [])
    if not options:
        command.remove("-DORVI_MODULES=ON")
    run(command)
    commands = {}
    for entry in json.loads((folder / "compile_commands.json").read_text(encoding="utf-8")):
        source = Path(entry["directory"], entry["file"]).resolve().relative_to(ROOT)
        arguments = entry.get("arguments") or shlex.split(entry["command"])
        commands.setdefault(source, []).append(arguments)
    return commands


@pytest.fixture(scope="module")
def every_target(tmp_path_factory):
    return compile_commands(tmp_path_factory.mktemp("every-target"), EVERY_OPTION)


def sources_of_the_tree() -> set[Path]:
    found = set()
    for folder in ("src", "tests", "benchmarks"):
        for path in (ROOT / folder).rglob("*.cpp"):
            relative = path.relative_to(ROOT)
            if "build" not in relative.parts:  # a build folder's own files
                found.add(relative)
    return found


def test_every_cxx_source_of_the_tree_is_compiled_by_the_one_build(every_target):
    compiled, tree = set(every_target), sources_of_the_tree()
    assert tree - compiled == set(), "sources that no target compiles"
    assert compiled - tree == set(), "sources compiled from outside the tree"


def test_every_compile_command_carries_the_shared_flags(every_target):
    lines = (ROOT / "cxx_flags.txt").read_text(encoding="utf-8").splitlines()
    shared = [line.strip() for line in lines if line.startswith("-")]
    assert "-ffp-contract=off" in shared
    for source, commands in every_target.items():
        for command in commands:
            missing = [flag for flag in [*shared, "-Werror"] if flag not in command]
            assert missing == [], f"{source} is compiled without {missing}"
            assert not set(UNSAFE) & set(command), f"{source}: {command}"


def test_a_users_configuration_compiles_the_two_modules_alone(tmp_path):
    commands = compile_commands(tmp_path / "wheel", [])
    modules = {path.relative_to(ROOT) for path in (ROOT / "src" / "python").glob("*.cpp")}
    assert set(commands) == modules
