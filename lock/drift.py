"""Prints how the packages installed in this interpreter differ from the versions of lock files.

    python lock/drift.py lock/test.txt lock/tools.txt

`make test-latest` runs it in a virtual environment of the newest releases, after the suite:
each line names a package whose newest release is not the locked one, so that a `make lock`
is taken knowingly. A package that is locked but not installed here is left out. The status is
always 0: drift is a report, not a failure.
"""

from __future__ import annotations

import re
import sys
from importlib import metadata

PIN = re.compile(r"^([A-Za-z0-9][A-Za-z0-9._-]*)==([^\s;\\]+)", re.MULTILINE)


def canonical(name: str) -> str:
    return re.sub(r"[-_.]+", "-", name).lower()


def locked(paths: list[str]) -> dict[str, tuple[str, str]]:
    """Package name -> (locked version, lock file), from `name==version` lines."""
    pins: dict[str, tuple[str, str]] = {}
    for path in paths:
        with open(path, encoding="utf-8") as file:
            for name, version in PIN.findall(file.read()):
                pins.setdefault(canonical(name), (version, path))
    return pins


def main(paths: list[str]) -> int:
    installed = {
        canonical(dist.metadata["Name"]): dist.version for dist in metadata.distributions()
    }
    drift = [
        (name, version, installed[name], path)
        for name, (version, path) in sorted(locked(paths).items())
        if name in installed and installed[name] != version
    ]
    for name, version, newest, path in drift:
        print(f"drift: {name} {version} in {path}, {newest} installed")
    print(f"drift: {len(drift)} of the locked packages differ from the newest releases")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
