#!/usr/bin/env bash
# Builds the module with sanitizers and runs the tests against it, without touching .venv:
#
#   asan  AddressSanitizer + UndefinedBehaviorSanitizer (every UB report fails): the module in
#         .venv-asan (build dir build/asan), the pytest suite but for what runs no instrumented
#         code (marked `uninstrumented`), then the engine drivers tests/engine/verify_engine.cpp,
#         verify_quality.cpp and verify_build_rules.cpp with LeakSanitizer on.
#   tsan  ThreadSanitizer: the module in .venv-tsan (build dir build/tsan), the thread tests
#         (marked `concurrent`: concurrent calls of _orvi_core, and the threaded engine, which
#         sizes its graphs and corpus down under ThreadSanitizer), then the engine driver, which runs the engine's
#         thread team directly and many callers on one object.
#
# Usage: sanitize/run.sh [asan] [tsan]   (both when none is named). PYTHON313 names the
# interpreter for the venvs (the Makefile passes its own); PYTEST_ARGS is passed to pytest.
# The tests see ORVI_SANITIZER=asan or tsan, and skip, with a reason, what cannot run there.
set -euo pipefail
cd "$(dirname "$0")/.."

# The first candidate that really runs Python 3.13 (a pyenv shim may exist and still refuse):
# PYTHON313, python3.13 on PATH, pyenv's installs, the interpreter behind .venv.
is_313() { [ -n "$1" ] && "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' 2>/dev/null; }
candidates=("${PYTHON313:-}" "$(command -v python3.13 || true)")
candidates+=("$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")"/versions/3.13*/bin/python3.13)
[ -x .venv/bin/python ] && candidates+=("$(.venv/bin/python -c 'import sys; print(sys._base_executable)')")
PYTHON313=
for candidate in "${candidates[@]}"; do
    if is_313 "$candidate"; then PYTHON313=$candidate; break; fi
done
[ -n "$PYTHON313" ] || { echo "sanitize: no Python 3.13 found; set PYTHON313" >&2; exit 1; }
CXX=${CXX:-g++}
command -v "$CXX" >/dev/null || { echo "sanitize: no C++ compiler ($CXX)" >&2; exit 1; }

# Frame pointers and line tables for the reports (-g1: functions and lines, no variables, which
# the reports never show; full debug info made the instrumented builds half as long again); the
# flags every C++ build shares (cxx_flags.txt) come with the project's CMake build, and warnings
# stop it (ORVI_WERROR).
DEBUG_INFO="-g1"
COMMON_FLAGS="-fno-omit-frame-pointer $DEBUG_INFO"
ASAN_BUILD_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=undefined $COMMON_FLAGS"
TSAN_BUILD_FLAGS="-fsanitize=thread $COMMON_FLAGS"

# Python is not instrumented: the runtime is preloaded, Python's own allocator is bypassed so
# that the sanitizer sees every object, and the interpreter's exit-time leftovers are not
# reported as leaks (the engine's leaks are checked by the driver, which frees everything).
ASAN_RUN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:halt_on_error=1:abort_on_error=0"
UBSAN_RUN_OPTIONS="print_stacktrace=1:halt_on_error=1"
TSAN_RUN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

# The C++ runtime is preloaded too: the interpreter does not load it, and ASan must find the
# real __cxa_throw when it starts, or the first C++ exception aborts the process.
preload() { echo "$("$CXX" -print-file-name="$1") $("$CXX" -print-file-name=libstdc++.so)"; }

step() { printf '\n== sanitize: %s\n' "$*"; }

# The exact tools of the lock files, the wheel's build backend too, as the Makefile takes them.
export PIP_BUILD_CONSTRAINT="${PIP_BUILD_CONSTRAINT:-$PWD/lock/build.txt}"

# venv NAME: .venv-NAME with the locked test requirements and build tools, made the way `make`
# makes .venv.
venv() {
    local dir=".venv-$1"
    if [ ! -x "$dir/bin/python" ]; then
        "$PYTHON313" -m venv "$dir"
        "$dir/bin/python" -m pip install --quiet -r lock/tools.txt
    fi
    "$dir/bin/python" -m pip install --quiet -r lock/test.txt
    "$dir/bin/python" -m pip install --quiet -r lock/build.txt
}

# install NAME FLAGS: builds this package into .venv-NAME with FLAGS added to the C++ flags.
# RelWithDebInfo keeps symbols and skips pybind11's link-time optimisation and stripping; its
# own -g gives way to the line tables alone.
install() {
    local name=$1 flags=$2
    "./.venv-$name/bin/python" -m pip install --quiet --force-reinstall --no-deps . \
        -C "build-dir=build/$name" \
        -C cmake.build-type=RelWithDebInfo -C cmake.define.ORVI_WERROR=ON \
        -C "cmake.define.CMAKE_CXX_FLAGS=$flags" \
        -C "cmake.define.CMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 $DEBUG_INFO -DNDEBUG"
    # both modules must really carry the sanitizer; grep reads all of ldd's output, since with
    # pipefail an early exit (grep -q) can stop ldd with SIGPIPE and fail a module that has it
    local module
    for module in $("./.venv-$name/bin/python" -c "import sysconfig, pathlib; \
platlib = pathlib.Path(sysconfig.get_paths()['platlib']); \
print(*[*platlib.glob('_orvi_core*.so'), *platlib.glob('orvi_core/_engine*.so')])"); do
        case $name in
            asan) ldd "$module" | grep libasan >/dev/null || { echo "sanitize: $module lacks ASan" >&2; exit 1; } ;;
            tsan) ldd "$module" | grep libtsan >/dev/null || { echo "sanitize: $module lacks TSan" >&2; exit 1; } ;;
        esac
    done
}

# driver NAME FLAGS: builds the engine drivers (the engine's, the quality kernel's, the build's
# rules) with FLAGS in the project's CMake build, configured with the tests' programs into
# build/NAME/programs (as the tests build theirs, tests/support/cxx.py), and runs them.
driver() {
    local name=$1 flags=$2 program
    CXX="$CXX" "./.venv-$name/bin/python" tests/support/cxx.py "build/$name/programs" \
        --option ORVI_TESTS --build-type= --flags="-O1 $flags" verify_engine verify_quality \
        verify_build_rules
    for program in verify_engine verify_quality verify_build_rules; do
        "build/$name/programs/$program"
    done
}

# The tests that run no instrumented C++ of their own are marked `uninstrumented` and left out
# of the ASan run: tests/engine compiles its programs without the sanitizer (the driver runs
# under it after the suite), and the package's typing, README, wheel contents, optional imports,
# locks and example scripts test Python alone (the package's calls into the engine are tested
# under ASan by test_package.py and test_threads_option.py). Every other test, a new one too,
# runs. The ThreadSanitizer run takes the tests marked `concurrent`.

run_asan() {
    step "AddressSanitizer + UndefinedBehaviorSanitizer: build"
    venv asan
    install asan "$ASAN_BUILD_FLAGS"
    step "AddressSanitizer + UndefinedBehaviorSanitizer: test suite"
    # shellcheck disable=SC2086
    ORVI_SANITIZER=asan PYTHONMALLOC=malloc \
        ASAN_OPTIONS="$ASAN_RUN_OPTIONS" UBSAN_OPTIONS="$UBSAN_RUN_OPTIONS" \
        LD_PRELOAD="$(preload libasan.so)" \
        ./.venv-asan/bin/python -m pytest -p no:cacheprovider -m "not uninstrumented" \
        ${PYTEST_ARGS:-}
    step "AddressSanitizer + UndefinedBehaviorSanitizer + LeakSanitizer: engine driver"
    ASAN_OPTIONS="detect_leaks=1:halt_on_error=1" UBSAN_OPTIONS="$UBSAN_RUN_OPTIONS" \
        driver asan "$ASAN_BUILD_FLAGS"
}

run_tsan() {
    step "ThreadSanitizer: build"
    venv tsan
    install tsan "$TSAN_BUILD_FLAGS"
    step "ThreadSanitizer: thread tests"
    # shellcheck disable=SC2086
    ORVI_SANITIZER=tsan PYTHONMALLOC=malloc TSAN_OPTIONS="$TSAN_RUN_OPTIONS" \
        LD_PRELOAD="$(preload libtsan.so)" \
        ./.venv-tsan/bin/python -m pytest -p no:cacheprovider -m concurrent ${PYTEST_ARGS:-}
    step "ThreadSanitizer: engine driver"
    TSAN_OPTIONS="$TSAN_RUN_OPTIONS" driver tsan "$TSAN_BUILD_FLAGS"
}

targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(asan tsan)
for target in "${targets[@]}"; do
    case $target in
        asan) run_asan ;;
        tsan) run_tsan ;;
        *) echo "sanitize: unknown target $target (asan, tsan)" >&2; exit 2 ;;
    esac
done
step "all clean"
