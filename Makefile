# `make test` and `make run` set up a fresh machine themselves.
PYTHON ?= python3
BUILD ?= build
BUILD_ASAN ?= build-asan
BUILD_TSAN ?= build-tsan
JOBS ?= $(shell nproc)
# Tests at once: most of them wait on a timer or a fake's answer, so one a
# core leaves the cores half idle; twice as many fill them (more gain nothing).
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
CMAKE_FLAGS ?=
ifeq ($(CI),true)
CMAKE_FLAGS += -DCLOUD_SDK_WERROR=ON
endif
PY := $(shell command -v $(PYTHON))
export PYTHONPATH := $(CURDIR)/$(BUILD)/python:$(CURDIR)/tests

.PHONY: setup configure configure-asan build build-module check-costs test test-cpp test-python test-asan test-tsan fuzz fuzz-ci run bench clean

setup:
	@PYTHON=$(PY) bash scripts/setup.sh

# The release tree holds what Python runs: the module and the benchmark
# helpers. The C++ tests are built once, in the sanitizer tree.
configure: setup
	cmake -S . -B $(BUILD) -G Ninja -DPython3_EXECUTABLE=$(PY) -DCLOUD_SDK_TESTS=OFF $(CMAKE_FLAGS)

build-module: configure
	cmake --build $(BUILD) -j $(JOBS) --target _cloud_sdk

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Workers on loopback fakes of their own, a worker taking over the queue of
# one still held by a long back-off; the cases marked `alone` run after the
# others, by themselves.
PYTEST_JOBS ?= $(TEST_JOBS)
test-python: build
	$(PY) -m pytest -q -n $(PYTEST_JOBS) --dist worksteal -m "not alone" tests/python
	$(PY) -m pytest -q -m alone tests/python

# The C++ tests, the TLS tests once more with the test root trusted, and the
# fuzz targets, in one clang tree with AddressSanitizer, UndefinedBehavior-
# Sanitizer and libFuzzer's coverage: the libraries are compiled once for the
# tests and the fuzzers, whose replay of every saved input is a test here.
# Debian 12's clang 14 cannot compile libstdc++ 12's std::expected; 19 can.
# lld links the large sanitized test programs in a seventh of ld.bfd's time.
FUZZ_CC ?= clang-19
FUZZ_CXX ?= clang++-19
configure-asan: setup
	cmake -S . -B $(BUILD_ASAN) -G Ninja -DPython3_EXECUTABLE=$(PY) -DCMAKE_C_COMPILER=$(FUZZ_CC) \
	  -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DCMAKE_LINKER_TYPE=LLD -DCLOUD_SDK_FUZZ=ON -DCLOUD_SDK_PYTHON=OFF -DCLOUD_SDK_BENCH=OFF \
	  -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS)

# The tests run with stack-use-after-return checks: a helper thread still
# touching a test's frame after it returned once aborted in glibc under load.
test-cpp: configure-asan
	cmake --build $(BUILD_ASAN) -j $(JOBS)
	cd $(BUILD_ASAN) && ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(TEST_JOBS) --timeout 900

test-asan: test-cpp

# ThreadSanitizer over the test files that run threads (tests/cpp/CMakeLists.txt
# finds them), with the suppressions of tests/cpp/tsan.supp. Optimised lightly
# and with line tables only: the reports need lines, and the build is the
# step's main cost. GCC's maybe-uninitialized guesses go wrong at -O1; the -O2
# builds keep the check. The libraries compile file by file here, so that a
# file that builds only beside its batch neighbours (a missing include) fails
# in CI.
TSAN_FLAGS := -O1 -g1 -Wno-maybe-uninitialized
test-tsan: setup
	cmake -S . -B $(BUILD_TSAN) -G Ninja -DPython3_EXECUTABLE=$(PY) -DCLOUD_SDK_TSAN=ON -DCLOUD_SDK_UNITY=OFF \
	  -DCLOUD_SDK_PYTHON=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$(TSAN_FLAGS)" \
	  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$(TSAN_FLAGS)" $(CMAKE_FLAGS)
	cmake --build $(BUILD_TSAN) -j $(JOBS)
	cd $(BUILD_TSAN) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/cpp/tsan.supp" \
	  ctest --output-on-failure -j $(TEST_JOBS) --timeout 900

# The libFuzzer targets of the sanitizer tree, each run FUZZ_SECONDS over its
# seeds; crashes land in tests/fuzz/regressions/, which `make test` replays.
FUZZ_SECONDS ?= 600
FUZZ_TARGETS ?= json json_record url sse http_framing dockerfile glob codec tar websocket rfb ignore agent_wire native_read
# FUZZ_JOBS targets run at once (each uses one core).
FUZZ_JOBS ?= 1
fuzz: configure-asan
	cmake --build $(BUILD_ASAN) -j $(JOBS) --target fuzz_targets
	$(PY) tests/fuzz/run.py --build $(BUILD_ASAN) --seconds $(FUZZ_SECONDS) --jobs $(FUZZ_JOBS) $(FUZZ_TARGETS)

# The short run CI makes: every target 30 s, as many at once as there are cores.
fuzz-ci:
	$(MAKE) fuzz FUZZ_SECONDS=30 FUZZ_JOBS=$(JOBS)

# Every file the release tree's batches include has a compile cost: configure
# only warns of one that has none (scripts/compile_costs.py).
check-costs: configure
	$(PY) scripts/compile_costs.py --check $(BUILD)

ifeq ($(CI),true)
test: check-costs
endif
test: test-cpp test-python
ifeq ($(CI),true)
test: test-tsan fuzz-ci
endif

run: build-module
	$(PY) examples/quickstart.py

# Benchmarks are never part of `make test`; BENCH_ARGS passes options to bench/run.py.
bench: build
	$(PY) bench/run.py $(BENCH_ARGS)

# Load against the fake platform (bench/load.py); LOAD_ARGS passes options.
.PHONY: load
load: build
	$(PY) bench/load.py $(LOAD_ARGS)

# The stress run (tests/stress/run.py): the threaded C++ tests and the Python
# suites that time calls, several copies at once under a stress-ng hog on
# STRESS_CPUS, STRESS_MINUTES per build folder. Never part of `make test`.
# The folders are built beforehand (`make build test-asan test-tsan` or
# only the test programs wanted); a missing one is skipped.
STRESS_BUILDS ?= $(BUILD) $(BUILD_ASAN) $(BUILD_TSAN)
STRESS_MINUTES ?= 20
STRESS_CPUS ?= 4-7
STRESS_ARGS ?=
.PHONY: stress
stress: setup
	$(PY) tests/stress/run.py $(STRESS_BUILDS) --minutes $(STRESS_MINUTES) --cpus $(STRESS_CPUS) $(STRESS_ARGS)

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_TSAN)
