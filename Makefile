# `make demo` and `make test` set everything up on a fresh machine: Python 3.13 (from PATH,
# else from pyenv), a virtual environment in .venv, this package and what each step needs.
SHELL := /bin/bash
PYTHON313 ?= $(shell command -v python3.13 2>/dev/null || \
	ls -d "$$(pyenv root 2>/dev/null || echo $$HOME/.pyenv)"/versions/3.13*/bin/python3.13 2>/dev/null | tail -n 1)
VENV := .venv
PY := $(VENV)/bin/python
SOURCES := $(wildcard src/*) CMakeLists.txt pyproject.toml

.PHONY: demo test install clean

demo: install
	$(PY) examples/karate.py

test: install $(VENV)/.test-deps
	$(PY) -m pytest $(PYTEST_ARGS)

install: $(VENV)/.installed

$(PY):
	@test -n "$(PYTHON313)" || { echo "Python 3.13 not found on PATH or in pyenv" >&2; exit 1; }
	$(PYTHON313) -m venv $(VENV)
	$(PY) -m pip install --quiet --upgrade pip

$(VENV)/.installed: $(SOURCES) | $(PY)
	$(PY) -m pip install --quiet .
	@touch $@

$(VENV)/.test-deps: requirements-test.txt | $(PY)
	$(PY) -m pip install --quiet -r requirements-test.txt
	@touch $@

clean:
	rm -rf build $(VENV) .pytest_cache
