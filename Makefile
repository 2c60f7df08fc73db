# The two set-up commands: `make check` (install, build, run every test,
# normal and sanitized) and `make run` (the host program).
JOBS ?= $(shell nproc)
BUILD ?= build
BUILD_ASAN ?= build-asan
BUILD_BENCH ?= build-bench
BUILD_FUZZ ?= build-fuzz
# Seconds per fuzz target: the short run inside `make check`, the long one of `make fuzz`.
FUZZ_SECONDS ?= 30
FUZZ_LONG_SECONDS ?= 1800
CTEST_FLAGS ?= --output-on-failure -j $(JOBS)

.PHONY: all deps build test check check-asan bench run clean fuzz-build check-fuzz fuzz soak

all: build

deps:
	@bash scripts/deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest $(CTEST_FLAGS)

check-asan: deps
	cmake -S . -B $(BUILD_ASAN) -DCMAKE_BUILD_TYPE=Debug -DLYR_SANITIZE=ON
	cmake --build $(BUILD_ASAN) -j $(JOBS)
	cd $(BUILD_ASAN) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 ctest $(CTEST_FLAGS)

check: test check-asan check-fuzz
	@bash scripts/check_exports.sh $(BUILD)/liblyr.so

# Fuzzing with clang's libFuzzer (fuzz/): every target once over its
# committed corpus, then FUZZ_SECONDS of fuzzing each. `make fuzz` runs
# FUZZ_LONG_SECONDS each; `make fuzz FUZZ_TARGETS=log_file` picks targets.
fuzz-build: deps
	cmake -S . -B $(BUILD_FUZZ) -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLYR_BUILD_TESTS=OFF -DLYR_BUILD_FUZZ=ON
	cmake --build $(BUILD_FUZZ) -j $(JOBS)

check-fuzz: fuzz-build
	bash scripts/run_fuzz.sh $(BUILD_FUZZ) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

fuzz: fuzz-build
	bash scripts/run_fuzz.sh $(BUILD_FUZZ) $(FUZZ_LONG_SECONDS) $(FUZZ_TARGETS)

# The long soak: two processes exchange SOAK_COUNT messages each way, paced
# at SOAK_RATE per second, then unpaced in lossless mode (the short version,
# 200,000 each way, is part of make test).
SOAK_COUNT ?= 10000000
SOAK_RATE ?= 300000
soak: build
	cd $(BUILD)/testrun && LYR_SOAK_COUNT=$(SOAK_COUNT) LYR_SOAK_RATE=$(SOAK_RATE) \
	  ../lyr_net_test --gtest_filter='Soak.*'

bench: deps
	cmake -S . -B $(BUILD_BENCH) -DCMAKE_BUILD_TYPE=Release -DLYR_BUILD_TESTS=OFF -DLYR_BUILD_BENCH=ON
	cmake --build $(BUILD_BENCH) -j $(JOBS)
	bash scripts/run_bench.sh $(BUILD_BENCH)

run: build
	@echo "make run: the host program arrives with a later change; use make check."

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_BENCH) $(BUILD_FUZZ)
