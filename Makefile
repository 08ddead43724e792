# `make test` and `make run` set up a fresh machine themselves.
PYTHON ?= python3
BUILD ?= build
BUILD_ASAN ?= build-asan
BUILD_TLS ?= build-tls
BUILD_TSAN ?= build-tsan
BUILD_FUZZ ?= build-fuzz
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
ifeq ($(CI),true)
CMAKE_FLAGS += -DCLOUD_SDK_WERROR=ON
endif
PY := $(shell command -v $(PYTHON))
export PYTHONPATH := $(CURDIR)/$(BUILD)/python:$(CURDIR)/tests

.PHONY: setup build test test-cpp test-python test-asan test-tls-root test-tsan fuzz fuzz-ci run bench clean

setup:
	@PYTHON=$(PY) bash scripts/setup.sh

$(BUILD)/build.ninja: CMakeLists.txt
	cmake -S . -B $(BUILD) -G Ninja -DPython3_EXECUTABLE=$(PY) $(CMAKE_FLAGS)

build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test-cpp: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

test-python: build
	$(PY) -m pytest -q tests/python

test-asan: setup
	cmake -S . -B $(BUILD_ASAN) -G Ninja -DPython3_EXECUTABLE=$(PY) -DCLOUD_SDK_SANITIZE=ON \
	  -DCLOUD_SDK_PYTHON=OFF -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS)
	cmake --build $(BUILD_ASAN) -j $(JOBS)
	cd $(BUILD_ASAN) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 900

# ThreadSanitizer over the test programs that run threads (listed in
# tests/cpp/CMakeLists.txt). Optimised lightly and with line tables only: the
# reports need lines, and the build is the step's main cost. GCC's
# maybe-uninitialized guesses go wrong at -O1; the -O2 builds keep the check.
TSAN_FLAGS := -O1 -g1 -Wno-maybe-uninitialized
test-tsan: setup
	cmake -S . -B $(BUILD_TSAN) -G Ninja -DPython3_EXECUTABLE=$(PY) -DCLOUD_SDK_TSAN=ON \
	  -DCLOUD_SDK_PYTHON=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$(TSAN_FLAGS)" \
	  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$(TSAN_FLAGS)" $(CMAKE_FLAGS)
	cmake --build $(BUILD_TSAN) -j $(JOBS)
	cd $(BUILD_TSAN) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  ctest --output-on-failure -j $(JOBS) --timeout 900

# A test build that also trusts the committed test root: the TLS tests then
# complete their HTTPS exchanges. Only those tests are built.
test-tls-root: setup
	cmake -S . -B $(BUILD_TLS) -G Ninja -DPython3_EXECUTABLE=$(PY) -DCLOUD_SDK_PYTHON=OFF \
	  -DCLOUD_SDK_EXTRA_ROOT_CERT=$(CURDIR)/tests/data/tls/ca.pem $(CMAKE_FLAGS)
	cmake --build $(BUILD_TLS) -j $(JOBS) --target test_http_tls test_agent_secret_tls
	$(BUILD_TLS)/tests/cpp/test_http_tls
	$(BUILD_TLS)/tests/cpp/test_agent_secret_tls

# libFuzzer targets under ASan/UBSan, each run FUZZ_SECONDS over its seeds;
# crashes land in tests/fuzz/regressions/, which `make test` replays.
# Debian 12's clang 14 cannot compile libstdc++ 12's std::expected; 19 can.
FUZZ_CC ?= clang-19
FUZZ_CXX ?= clang++-19
FUZZ_SECONDS ?= 600
FUZZ_TARGETS ?= json json_record url sse http_framing dockerfile glob codec tar websocket rfb ignore agent_wire native_read
# FUZZ_JOBS targets run at once (each uses one core).
FUZZ_JOBS ?= 1
fuzz: setup
	cmake -S . -B $(BUILD_FUZZ) -G Ninja -DPython3_EXECUTABLE=$(PY) -DCMAKE_C_COMPILER=$(FUZZ_CC) \
	  -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DCLOUD_SDK_FUZZ=ON -DCLOUD_SDK_TESTS=OFF -DCLOUD_SDK_PYTHON=OFF
	cmake --build $(BUILD_FUZZ) -j $(JOBS) --target fuzz_targets
	$(PY) tests/fuzz/run.py --build $(BUILD_FUZZ) --seconds $(FUZZ_SECONDS) --jobs $(FUZZ_JOBS) $(FUZZ_TARGETS)

# The short run CI makes: every target 30 s, as many at once as there are cores.
fuzz-ci:
	$(MAKE) fuzz FUZZ_SECONDS=30 FUZZ_JOBS=$(JOBS)

test: test-cpp test-python
ifeq ($(CI),true)
test: test-asan test-tls-root test-tsan fuzz-ci
endif

run: build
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
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_TLS) $(BUILD_TSAN) $(BUILD_FUZZ)
