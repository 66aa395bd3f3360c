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
SOURCES := $(wildcard src/*) CMakeLists.txt pyproject.toml
DIST := dist

.PHONY: demo test install clean

demo: install $(VENV)/.demo-deps
	$(PY) examples/karate.py
	$(PY) examples/karate_picture.py

# -P: the working directory is not put on sys.path, so the tests import the installed wheel and
# nothing from the tree (pytest adds only tests/, for its helpers).
test: install $(VENV)/.test-deps
	$(PY) -P -m pytest $(PYTEST_ARGS)

install: $(VENV)/.installed

$(PY):
	@test -n "$(PYTHON313)" || { echo "Python 3.13 not found on PATH or in pyenv" >&2; exit 1; }
	$(PYTHON313) -m venv $(VENV)
	$(PY) -m pip install --quiet --upgrade pip

# The module is built as a wheel in dist/ (build tree in build/) and that wheel is installed, as
# a user would install it. The stamp .venv/.installed is newer than every source after a build,
# so nothing is rebuilt until a file in src/, CMakeLists.txt or pyproject.toml changes.
$(VENV)/.installed: $(SOURCES) | $(PY)
	rm -f $(DIST)/orvi_core-*.whl
	$(PY) -m pip wheel --quiet --no-deps . -w $(DIST)
	$(PY) -m pip install --quiet --force-reinstall --no-deps $(DIST)/orvi_core-*.whl
	@touch $@

$(VENV)/.test-deps: requirements-test.txt requirements-demo.txt | $(PY)
	$(PY) -m pip install --quiet -r requirements-test.txt
	@touch $@

$(VENV)/.demo-deps: requirements-demo.txt | $(PY)
	$(PY) -m pip install --quiet -r requirements-demo.txt
	@touch $@

clean:
	rm -rf build $(DIST) $(VENV) $(VENV)-asan $(VENV)-tsan .pytest_cache

# `make bench` measures speed, memory and quality against peers (benchmarks/run.py), then the
# cost of polling for Ctrl-C (benchmarks/stop_cost.py); pass options through BENCH_ARGS and
# STOP_COST_ARGS, e.g. make bench BENCH_ARGS="--sizes 1e5,1e6,1e7 --runs 5".
.PHONY: bench
bench: install $(VENV)/.bench-deps
	$(PY) benchmarks/run.py $(BENCH_ARGS)
	$(PY) benchmarks/stop_cost.py $(STOP_COST_ARGS)

$(VENV)/.bench-deps: requirements-bench.txt | $(PY)
	$(PY) -m pip install --quiet -r requirements-bench.txt
	@touch $@

# `make sanitize` builds the module with AddressSanitizer + UndefinedBehaviorSanitizer and with
# ThreadSanitizer, in .venv-asan and .venv-tsan (build/asan, build/tsan; .venv is untouched), and
# runs the test suite and the thread tests against them (sanitize/run.sh; PYTEST_ARGS passes on).
.PHONY: sanitize
sanitize:
	PYTHON313="$(PYTHON313)" PYTEST_ARGS="$(PYTEST_ARGS)" sanitize/run.sh asan tsan

# `make lint` checks style: ruff (lint rules, then formatting) on every Python file of the tree,
# clang-format (.clang-format) on the C++ of src/ and of the test helpers. The tools come pinned
# from PyPI (requirements-lint.txt). `make format` rewrites the files to match.
CXX_STYLED := $(wildcard src/*.hpp src/*.cpp tests/plain/*.hpp tests/plain/*.cpp) tests/model_probe.cpp \
	tests/hash_order_probe.cpp
.PHONY: lint format
lint: $(VENV)/.lint-deps
	$(VENV)/bin/ruff check .
	$(VENV)/bin/ruff format --check .
	$(VENV)/bin/clang-format --dry-run -Werror $(CXX_STYLED)

format: $(VENV)/.lint-deps
	$(VENV)/bin/ruff check --fix .
	$(VENV)/bin/ruff format .
	$(VENV)/bin/clang-format -i $(CXX_STYLED)

$(VENV)/.lint-deps: requirements-lint.txt | $(PY)
	$(PY) -m pip install --quiet -r requirements-lint.txt
	@touch $@
