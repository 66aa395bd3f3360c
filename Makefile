# `make demo` and `make test` set everything up on a fresh machine: Python 3.13 (from PATH,
# else from pyenv), a virtual environment in .venv, this package and what each step needs.
SHELL := /bin/bash
# The first candidate that really runs: a pyenv shim on PATH may refuse when 3.13 is not selected.
PYTHON313 ?= $(shell for python in "$$(command -v python3.13)" \
	"$$(pyenv root 2>/dev/null || echo $$HOME/.pyenv)"/versions/3.13*/bin/python3.13; do \
	"$$python" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' 2>/dev/null \
	&& { echo "$$python"; break; }; done)
VENV := .venv
PY := $(VENV)/bin/python
SOURCES := $(shell find src python/orvi_core -type f -not -path "*/__pycache__/*") CMakeLists.txt \
	pyproject.toml cxx_flags.txt
DIST := dist
# Every pip install below takes exact versions and hashes from lock/ (made by `make lock` from the
# requirements files, which keep their ranges), and every build of the wheel takes its backend
# from lock/build.txt, so that a fresh clone installs the same tools on any day.
LOCK := lock
export PIP_BUILD_CONSTRAINT := $(CURDIR)/$(LOCK)/build.txt

.PHONY: demo test install clean

demo: install $(VENV)/.demo-deps
	$(PY) examples/karate.py
	$(PY) examples/karate_picture.py

# -P: the working directory is not put on sys.path, so the tests import the installed wheel and
# nothing from the tree (pytest adds only the tests' folders and tests/support, their helpers).
# The suite is spread over the cores this process may use (pytest-xdist, one worker process per
# core; the tests' C++ programs are built once and shared, tests/support/cxx.py). PYTEST_WORKERS
# sets the number of workers, and PYTEST_WORKERS=0 runs every test in one process.
# The tests marked timing run after the others, alone in one process (a selection without any
# of one kind leaves that run empty: pytest's status 5, not a failure).
PYTEST_WORKERS ?= auto
XDIST = -n $(PYTEST_WORKERS)
# A third argument narrows both runs to the tests of a marker (tests/conftest.py lists them).
define spread_then_timing
	$(1) -m pytest $(XDIST) -m "$(if $(3),$(3) and )not timing" $(2) || [ $$? -eq 5 ]
	$(1) -m pytest -m "$(if $(3),$(3) and )timing" $(2) || [ $$? -eq 5 ]
endef
test: install $(VENV)/.test-deps
	$(call spread_then_timing,$(PY) -P,$(PYTEST_ARGS))

install: $(VENV)/.installed

$(PY):
	@test -n "$(PYTHON313)" || { echo "Python 3.13 not found on PATH or in pyenv" >&2; exit 1; }
	$(PYTHON313) -m venv $(VENV)
	$(PY) -m pip install --quiet -r $(LOCK)/tools.txt

# The module is built as a wheel in dist/ (build tree in build/) and that wheel is installed, as
# a user would install it. The stamp .venv/.installed is newer than every source after a build,
# so nothing is rebuilt until a file in src/ or python/orvi_core/, CMakeLists.txt, pyproject.toml
# or cxx_flags.txt changes.
$(VENV)/.installed: $(SOURCES) | $(PY)
	rm -f $(DIST)/orvi_core-*.whl
	$(PY) -m pip wheel --quiet --no-deps -C cmake.define.ORVI_WERROR=ON . -w $(DIST)
	$(PY) -m pip install --quiet --force-reinstall --no-deps $(DIST)/orvi_core-*.whl
	@touch $@

$(VENV)/.test-deps: $(LOCK)/test.txt $(VENV)/.build-deps | $(PY)
	$(PY) -m pip install --quiet -r $(LOCK)/test.txt
	@touch $@

# The build tools of the wheel (lock/build.txt: cmake, ninja, pybind11) in .venv too, for the C++
# that the tests, the benchmarks and clang-tidy take from the project's CMake build
# (tests/support/cxx.py).
$(VENV)/.build-deps: $(LOCK)/build.txt | $(PY)
	$(PY) -m pip install --quiet -r $(LOCK)/build.txt
	@touch $@

$(VENV)/.demo-deps: $(LOCK)/demo.txt | $(PY)
	$(PY) -m pip install --quiet -r $(LOCK)/demo.txt
	@touch $@

clean:
	rm -rf build $(DIST) $(VENV) $(VENV)-asan $(VENV)-tsan $(OLDER) $(LIBCXX) $(LATEST) .pytest_cache

# `make lock` refreshes lock/ to the newest releases that the requirements files admit, with
# uv (itself locked in lock/tools.txt), for CPython on Linux x86-64: exact versions with the
# hashes of every file of each release, which pip then checks. Every lock of a tool or library
# installed into .venv is constrained by lock/test.txt, so that the steps never disagree on a
# version that two of them share; the older-Python step has a lock of its own for 3.10, and the
# build backend's lock holds every Python from 3.10 on (uv's --universal: markers per version). Run it
# after editing a requirements file, and commit the lock with it.
LOCK_PLATFORM := x86_64-manylinux_2_28
UV_COMPILE = $(VENV)/bin/uv pip compile --quiet --upgrade --generate-hashes \
	--custom-compile-command "make lock"
ON_LINUX = --python-platform $(LOCK_PLATFORM)
.PHONY: lock
lock: | $(PY)
	env -u PIP_BUILD_CONSTRAINT $(PY) -m pip install --quiet -r $(LOCK)/tools.txt
	$(UV_COMPILE) $(ON_LINUX) --python-version 3.10 requirements-tools.txt -o $(LOCK)/tools.txt
	$(UV_COMPILE) --universal --python-version 3.10 requirements-build.txt -o $(LOCK)/build.txt
	$(UV_COMPILE) $(ON_LINUX) --python-version 3.13 requirements-test.txt -o $(LOCK)/test.txt
	$(UV_COMPILE) $(ON_LINUX) --python-version 3.10 requirements-test-older.txt \
		-o $(LOCK)/test-older.txt
	for name in demo bench lint dist; do \
		$(UV_COMPILE) $(ON_LINUX) --python-version 3.13 requirements-$$name.txt -c $(LOCK)/test.txt \
			-o $(LOCK)/$$name.txt || exit 1; done

# `make test-latest` (outside CI) runs the suite in .venv-latest against the newest releases
# that the requirements files and the build admit, with no lock, then reports every package whose
# installed release differs from lock/ (lock/drift.py): drift shows here as a report before a
# `make lock` takes it in, never as a red CI. Its status is the suite's.
LATEST := .venv-latest
.PHONY: test-latest
test-latest:
	@test -n "$(PYTHON313)" || { echo "Python 3.13 not found on PATH or in pyenv" >&2; exit 1; }
	rm -rf $(LATEST) build/latest
	$(PYTHON313) -m venv $(LATEST)
	$(LATEST)/bin/python -m pip install --quiet --upgrade -r requirements-tools.txt
	$(LATEST)/bin/python -m pip install --quiet --upgrade -r requirements-test.txt \
		-r requirements-build.txt
	env -u PIP_BUILD_CONSTRAINT $(LATEST)/bin/python -m pip install --quiet --no-deps . \
		-C build-dir=build/latest -C cmake.define.ORVI_WERROR=ON
	status=0; \
	$(LATEST)/bin/python -P -m pytest $(XDIST) -m "not timing" $(PYTEST_ARGS) || status=$$?; \
	$(LATEST)/bin/python -P -m pytest -m timing $(PYTEST_ARGS) || [ $$? -eq 5 ] || status=1; \
	$(LATEST)/bin/python $(LOCK)/drift.py $(LOCK)/test.txt $(LOCK)/tools.txt $(LOCK)/build.txt; \
	if [ $$status -eq 0 ]; then echo "test-latest: the suite passed on the newest releases"; \
	else echo "test-latest: the suite failed on the newest releases" >&2; fi; \
	exit $$status

# `make bench` measures speed, memory and quality against peers (benchmarks/run.py), the cost
# of polling for Ctrl-C (benchmarks/stop_cost.py), the threaded engine against itself on one
# thread and against NetworKit (benchmarks/threads.py), then the command's file readers and
# writer against polars, pyarrow, pandas, gzip and scipy (benchmarks/files.py); pass options
# through BENCH_ARGS, STOP_COST_ARGS, THREADS_ARGS and FILES_ARGS, e.g.
# make bench BENCH_ARGS="--sizes 1e5,1e6,1e7 --runs 5". `make bench-threads` and
# `make bench-files` run the last two alone. `make bench-distributed` (not part of `make bench`)
# runs the distributed engine on 1, 2, 4 and 8 ranks beside the threaded engine
# (benchmarks/distributed.py, mpi4py and mpirun from requirements-test.txt; options through
# DISTRIBUTED_ARGS, e.g. DISTRIBUTED_ARGS="--edges 1e8 --runs 1"). `make bench-modularity` (not
# part of `make bench`) times orvi_core.quality against igraph's, NetworKit's and networkx's
# modularity (benchmarks/modularity.py; options through MODULARITY_ARGS).
.PHONY: bench bench-threads bench-files bench-distributed bench-modularity
bench: install $(VENV)/.bench-deps
	$(PY) benchmarks/run.py $(BENCH_ARGS)
	$(PY) benchmarks/stop_cost.py $(STOP_COST_ARGS)
	$(PY) benchmarks/threads.py $(THREADS_ARGS)
	$(PY) benchmarks/files.py $(FILES_ARGS)

bench-threads: install $(VENV)/.bench-deps
	$(PY) benchmarks/threads.py $(THREADS_ARGS)

bench-files: install $(VENV)/.bench-deps
	$(PY) benchmarks/files.py $(FILES_ARGS)

bench-distributed: install $(VENV)/.bench-deps $(VENV)/.test-deps
	$(PY) benchmarks/distributed.py $(DISTRIBUTED_ARGS)

bench-modularity: install $(VENV)/.bench-deps
	$(PY) benchmarks/modularity.py $(MODULARITY_ARGS)

$(VENV)/.bench-deps: $(LOCK)/bench.txt $(VENV)/.build-deps | $(PY)
	$(PY) -m pip install --quiet -r $(LOCK)/bench.txt
	@touch $@

# `make sanitize` builds the module with AddressSanitizer + UndefinedBehaviorSanitizer and with
# ThreadSanitizer, in .venv-asan and .venv-tsan (build/asan, build/tsan; .venv is untouched), and
# runs the test suite and the thread tests against them (sanitize/run.sh; PYTEST_ARGS passes on).
.PHONY: sanitize
sanitize:
	PYTHON313="$(PYTHON313)" PYTEST_ARGS="$(XDIST) $(PYTEST_ARGS)" sanitize/run.sh asan tsan

# `make lint` checks style: ruff (lint rules, then formatting) on every Python file of the tree,
# clang-format (.clang-format) on the C++ of src/, of the test helpers and of the construction
# and phases benchmarks, and clang-tidy (.clang-tidy: checks that find real faults) on every C++
# source, compiled as the project's CMake build compiles it: its compile_commands.json, from a
# configuration of every target (modules, tests, benchmarks) in build/lint. The tools come pinned from PyPI
# (requirements-lint.txt). `make format` rewrites the files to match.
CXX_STYLED := $(wildcard src/*/*.hpp src/*/*.cpp tests/*/*.hpp tests/*/*.cpp tests/*/*/*.hpp \
	tests/*/*/*.cpp benchmarks/construction/*.hpp benchmarks/construction/*.cpp \
	benchmarks/phases/*.cpp)
CXX_TIDIED := $(wildcard src/*/*.cpp tests/*/*.cpp tests/*/*/*.cpp benchmarks/floor/*.cpp \
	benchmarks/construction/*.cpp benchmarks/phases/*.cpp)
# clang-tidy's configuration, Debug: no link-time optimisation, whose flags are gcc's own.
TIDY_BUILD := build/lint
.PHONY: lint format
lint: $(VENV)/.lint-deps
	$(VENV)/bin/ruff check .
	$(VENV)/bin/ruff format --check .
	$(VENV)/bin/clang-format --dry-run -Werror $(CXX_STYLED)
	$(PY) tests/support/cxx.py $(TIDY_BUILD) --configure-only --build-type Debug \
		--option ORVI_MODULES --option ORVI_TESTS --option ORVI_BENCHMARKS
	@# one clang-tidy per source, as many at once as there are cores: each takes up to a minute
	printf '%s\n' $(CXX_TIDIED) | xargs -P "$$(nproc)" -I{} $(VENV)/bin/clang-tidy --quiet \
		-p $(TIDY_BUILD) {}

format: $(VENV)/.lint-deps
	$(VENV)/bin/ruff check --fix .
	$(VENV)/bin/ruff format .
	$(VENV)/bin/clang-format -i $(CXX_STYLED)

$(VENV)/.lint-deps: $(LOCK)/lint.txt $(VENV)/.build-deps | $(PY)
	$(PY) -m pip install --quiet -r $(LOCK)/lint.txt
	@touch $@

# `make dist` builds what a release would publish, into dist/release/: the sdist, then a wheel
# built from that sdist (as pip builds one for a user), and checks them (check-wheel-contents,
# twine check, no benchmark results or pictures in the sdist). The wheel is then installed the
# way the README says, into a virtual environment made by pyenv's 3.13 whether it is selected
# or not (build/readme-venv), and run.
RELEASE := $(DIST)/release
.PHONY: dist
dist: $(VENV)/.dist-deps
	rm -rf $(RELEASE) build/readme-venv
	PIP_CONSTRAINT=$(PIP_BUILD_CONSTRAINT) $(PY) -m build --sdist --outdir $(RELEASE) .
	! tar -tzf $(RELEASE)/orvi_core-*.tar.gz | grep -E '/benchmarks/results/|\.png$$'
	$(PY) -m pip wheel --quiet --no-deps $(RELEASE)/orvi_core-*.tar.gz -w $(RELEASE)
	$(VENV)/bin/check-wheel-contents $(RELEASE)/orvi_core-*.whl
	$(VENV)/bin/twine check --strict $(RELEASE)/*
	"$$(pyenv prefix 3.13 || dirname "$$(dirname "$(PYTHON313)")")/bin/python3" -m venv build/readme-venv
	build/readme-venv/bin/python -m pip install --quiet $(RELEASE)/orvi_core-*.whl
	build/readme-venv/bin/orvi-core --version
	printf '0 1\n1 2\n' | build/readme-venv/bin/python -m orvi_core -q

$(VENV)/.dist-deps: $(LOCK)/dist.txt | $(PY)
	$(PY) -m pip install --quiet -r $(LOCK)/dist.txt
	@touch $@

# `make test-older` builds the module for an older Python (PYTHON_OLDER, by default pyenv's
# 3.10, the oldest that the package admits) into .venv-older and runs the tests marked `older`
# there (the module's surface and its results against the plain engine). The rest of the suite
# runs on 3.13.
PYTHON_OLDER ?= $(firstword $(wildcard \
	$(shell pyenv root 2>/dev/null || echo $$HOME/.pyenv)/versions/3.10*/bin/python3.10))
OLDER := .venv-older
.PHONY: test-older
test-older:
	@test -n "$(PYTHON_OLDER)" || { echo "no older Python: set PYTHON_OLDER" >&2; exit 1; }
	test -x $(OLDER)/bin/python || { $(PYTHON_OLDER) -m venv $(OLDER) && \
		$(OLDER)/bin/python -m pip install --quiet -r $(LOCK)/tools.txt; }
	$(OLDER)/bin/python -m pip install --quiet -r $(LOCK)/test-older.txt
	$(OLDER)/bin/python -m pip install --quiet -r $(LOCK)/build.txt
	$(OLDER)/bin/python -m pip install --quiet --force-reinstall --no-deps .
	@# the pytest script, not python -m pytest: 3.10 has no -P to keep the tree off sys.path
	$(OLDER)/bin/pytest $(XDIST) -m older $(PYTEST_ARGS)

# `make test-libcxx` builds the module and the package with clang and libc++ (Debian's clang-16
# and libc++-16, installed with apt-get when missing) into .venv-libcxx (build dir build/libcxx;
# .venv is untouched) and runs the tests against that build. The engine then follows libc++'s
# own hash map order (src/engine/map_order.hpp). The tests' C++ helpers (the probes, the plain
# engine) are compiled with the same compiler and library (CXX, ORVI_CXXFLAGS), the Python
# statement of the rules takes its model of libc++'s map order (tests/support/reference.py), and what
# expects libstdc++ alone (marked libstdcxx: its messages) skips, with the reason. To stay well
# inside CI's time (about 6 minutes on 2 cores, the build included), it runs only the tests
# marked `libcxx`, those whose results the map order decides or that compile C++: the module's
# surface, rules, model, map order, differential and thread tests; not the typing, packaging,
# examples, command-line or randomized-argument ones, which run on the main build alone.
LIBCXX := .venv-libcxx
LIBCXX_CXX := clang++-16
LIBCXX_FLAGS := -stdlib=libc++
LIBCXX_PACKAGES := clang-16 libc++-16-dev libc++abi-16-dev
.PHONY: test-libcxx
test-libcxx:
	@test -n "$(PYTHON313)" || { echo "Python 3.13 not found on PATH or in pyenv" >&2; exit 1; }
	dpkg-query -W $(LIBCXX_PACKAGES) >/dev/null 2>&1 || { apt-get update && \
		DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $(LIBCXX_PACKAGES); }
	test -x $(LIBCXX)/bin/python || { $(PYTHON313) -m venv $(LIBCXX) && \
		$(LIBCXX)/bin/python -m pip install --quiet -r $(LOCK)/tools.txt; }
	$(LIBCXX)/bin/python -m pip install --quiet -r $(LOCK)/test.txt
	$(LIBCXX)/bin/python -m pip install --quiet -r $(LOCK)/build.txt
	$(LIBCXX)/bin/python -m pip install --quiet --force-reinstall --no-deps . \
		-C build-dir=build/libcxx -C cmake.define.ORVI_WERROR=ON \
		-C cmake.define.CMAKE_CXX_COMPILER=$(LIBCXX_CXX) \
		-C "cmake.define.CMAKE_CXX_FLAGS=$(LIBCXX_FLAGS)"
	@# both modules must really be linked with libc++
	for module in $$($(LIBCXX)/bin/python -c "import sysconfig, pathlib; \
		platlib = pathlib.Path(sysconfig.get_paths()['platlib']); \
		print(*[*platlib.glob('_orvi_core*.so'), *platlib.glob('orvi_core/_engine*.so')])"); do \
		ldd "$$module" | grep -q 'libc++\.so' || { echo "$$module lacks libc++" >&2; exit 1; }; done
	$(call spread_then_timing,CXX=$(LIBCXX_CXX) ORVI_CXXFLAGS="$(LIBCXX_FLAGS)" \
		$(LIBCXX)/bin/python -P,$(PYTEST_ARGS),libcxx)
