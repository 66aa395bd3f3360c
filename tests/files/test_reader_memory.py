"""The readers and memory: a Matrix Market file's declared sizes are checked against the memory
this process can use before anything is allocated for them, a matrix's rows cost nothing until
their names are used, and memory running out while a file is read raises MemoryError naming the
file, from orvi_core.read_edge_list, orvi_core.read_matrix_market and the command alike.

Each case runs in a child interpreter that limits its own address space (RLIMIT_AS), so that an
allocation made before the check fails there at once instead of taking the machine's memory.
"""

import json
import os
import re
import subprocess
import sys
import textwrap

import pytest

can_fail_allocations = pytest.mark.skipif(
    os.environ.get("ORVI_SANITIZER", "") != "",
    reason="the sanitizer's shadow memory needs far more address space than RLIMIT_AS could "
    "leave, and its operator new aborts instead of throwing std::bad_alloc",
)

# Reads each file of `calls` (a list of [function, path]) with the address space limited to what
# the child has mapped plus `extra` bytes, and prints what each gave: a read's node count, some
# names and the edges, the command's status and stderr, with how far each raised the peak of the
# resident memory, or the exception's type and message.
CHILD = textwrap.dedent("""
    import contextlib, io, json, resource, sys
    import numpy
    import orvi_core
    from orvi_core import cli

    def vm(field="VmSize"):
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024

    def vm_size():
        return vm()

    extra, calls = json.loads(sys.argv[1])
    resource.setrlimit(resource.RLIMIT_AS, (vm_size() + extra, resource.RLIM_INFINITY))
    found = []
    for function, path in calls:
        peak = vm("VmHWM")
        try:
            if function == "command":
                stderr = io.StringIO()
                with contextlib.redirect_stderr(stderr), contextlib.redirect_stdout(io.StringIO()):
                    status = cli.main([path, "--threads", "2"])
                grown = vm("VmHWM") - peak
                found.append({"status": status, "stderr": stderr.getvalue(), "grown": grown})
                continue
            graph = getattr(orvi_core, function)(path, threads=2)
            names = graph.names
            n = len(names)
            found.append({
                "nodes": n,
                "names": [names[0], names[n // 2], names[-1]] if n else [],
                "edges": graph.edges.tolist(),
                "grown": vm("VmHWM") - peak,
            })
        except BaseException as error:
            found.append({"error": [type(error).__name__, str(error)]})
    print(json.dumps(found))
""")


def run_limited(extra, calls):
    proc = subprocess.run(
        [sys.executable, "-c", CHILD, json.dumps([extra, [[f, str(p)] for f, p in calls]])],
        capture_output=True,
        text=True,
        timeout=240,
        check=False,
    )
    assert proc.returncode == 0, f"child failed ({proc.returncode}):\n{proc.stderr[-4000:]}"
    return json.loads(proc.stdout.strip().splitlines()[-1])


HEADER = "%%MatrixMarket matrix coordinate pattern symmetric\n"


NO_GROWTH = 64 << 20  # what reading a tiny file and refusing its graph may add to the peak


@can_fail_allocations
@pytest.mark.parametrize("n", [2**31 - 1, 10**9 + 1, 10**8, 2 * 10**7])
def test_declared_rows_take_no_memory_until_their_names_are_used(tmp_path, n):
    """One entry between the first and the last of n rows: names for every row made up front
    take a dozen bytes per row, 240 MiB to 20 GiB here, beyond the child's 512 MiB but for the
    last. The read gives every name on demand; the command refuses the graph before building
    any of it, also where the build alone would fit (2 * 10**7 nodes: 14 bytes a node to build,
    49 to hold the model and run on it)."""
    path = tmp_path / "huge.mtx"
    path.write_text(f"{HEADER}{n} {n} 1\n{n} 1\n")
    read, command = run_limited(512 << 20, [("read_matrix_market", path), ("command", path)])
    assert read["grown"] < NO_GROWTH
    assert command["grown"] < NO_GROWTH
    assert read == {
        "nodes": n,
        "names": ["1", str(n // 2 + 1), str(n)],
        "edges": [[0, n - 1]],
        "grown": read["grown"],
    }
    assert command == {
        "status": 1,
        "stderr": f"orvi-core: error: not enough memory for the graph of {path} "
        f"({n} nodes, 1 edges)\n",
        "grown": command["grown"],
    }


@can_fail_allocations
@pytest.mark.parametrize(
    ("rows", "entries"),
    [(10, 10**8), (3, 10**15), (2**31 - 1, 2**64 - 1), (4, 10**40)],
    ids=["2-GiB-of-entries", "petabytes", "largest-counts", "past-uint64"],
)
def test_declared_entries_beyond_reach_are_refused_at_the_size_line(tmp_path, rows, entries):
    """The entries are held while the file is read and sorted into edges: at least 16 bytes each,
    so 10**8 of them cannot fit in the child's 512 MiB. The size line is refused before any
    entry is read (the file holds one, far fewer than announced), by its line."""
    path = tmp_path / "many.mtx"
    path.write_text(f"{HEADER}% sizes\n{rows} {rows} {entries}\n2 1\n")
    read, command = run_limited(512 << 20, [("read_matrix_market", path), ("command", path)])
    kind, message = read["error"]
    assert kind == "MemoryError"
    assert message.startswith(
        f"{path}: reading the matrix declared on line 3 ({rows} rows, {entries} entries) "
        "needs about "
    )
    assert "of memory, more than the" in message
    # What the process can still use is measured at each refusal, and the command has made a
    # few objects of its own by then: its figure may be a MiB below the read's.
    assert (command["status"], without_room(command["stderr"])) == (
        1, f"orvi-core: error: {without_room(message)}\n")  # fmt: skip


def without_room(text):
    return re.sub(r"more than the [0-9.]+ [KMGT]iB that", "more than the N that", text)


def write_many_names(path):
    # Four million distinct names, 20 bytes each with their table entries and tokens: far more
    # than the child's 128 MiB.
    with path.open("w") as out:
        for start in range(0, 2_000_000, 100_000):
            out.write("".join(f"n{k} m{k}\n" for k in range(start, start + 100_000)))


def write_many_comments(path):
    # Ten million comment lines among the entries, whose places are kept (8 bytes each) to
    # number the lines of the later entries: 80 MiB and more, not declared by the size line.
    with path.open("w") as out:
        out.write(f"{HEADER}3 3 1\n")
        for _ in range(10):
            out.write("%\n" * 1_000_000)
        out.write("2 1\n")


@can_fail_allocations
@pytest.mark.parametrize(
    ("function", "name", "write"),
    [
        ("read_edge_list", "names.txt", write_many_names),
        ("read_matrix_market", "comments.mtx", write_many_comments),
    ],
)
def test_memory_running_out_while_reading_names_the_file(tmp_path, function, name, write):
    path = tmp_path / name
    write(path)
    read, command = run_limited(128 << 20, [(function, path), ("command", path)])
    kind, message = read["error"]
    assert kind == "MemoryError"
    assert message.startswith(f"{path}: not enough memory to read the file ("), message
    assert "std::" not in message
    assert command["status"] == 1
    assert command["stderr"].startswith(f"orvi-core: error: {path}: not enough memory to read ")
    assert command["stderr"].count("\n") == 1
