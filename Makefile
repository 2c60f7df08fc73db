# The two set-up commands: `make check` (install, build, check the layers,
# run every test, normal and sanitized) and `make run` (the host program).
JOBS ?= $(shell nproc)
BUILD ?= build
BUILD_ASAN ?= build-asan
BUILD_BENCH ?= build-bench
BUILD_TSA ?= build-tsa
BUILD_TSAN ?= build-tsan
BUILD_FUZZ ?= build-fuzz
# Seconds per fuzz target: the short run inside `make check` (eight targets,
# about 2.7 minutes of fuzzing in all), the long one of `make fuzz`.
FUZZ_SECONDS ?= 20
FUZZ_LONG_SECONDS ?= 1800
CTEST_FLAGS ?= --output-on-failure -j $(JOBS)
# Warnings fail the build under `make check` (LYR_WERROR); a plain build keeps
# the setting its build folder has, so that `make run` after `make check`
# rebuilds nothing.
WERROR ?= OFF
# cmake --build runs make again below this one: without this, every target
# prints an "Entering/Leaving directory" pair per sub-make.
MAKEFLAGS += --no-print-directory

.PHONY: all deps build test check check-asan check-layers check-tsa check-tsan bench bench-publish run demo clean fuzz-build check-fuzz fuzz soak cluster

all: build

deps:
	@bash scripts/deps.sh

# `make build` alone installs and builds what the library needs (the tools
# and the tests join where what they need is installed); the targets below
# that run the tools or the tests install everything and build all of it.
DEPS_SET ?= --library
BUILD_PARTS ?=
test check-layers check run demo install deb docs cluster soak: DEPS_SET =
test check-layers check run demo install deb docs cluster soak: BUILD_PARTS = -DLYR_BUILD_TOOLS=ON -DLYR_BUILD_TESTS=ON

build:
	@bash scripts/deps.sh $(DEPS_SET)
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(BUILD_PARTS) $(if $(filter ON,$(WERROR)),-DLYR_WERROR=ON)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest $(CTEST_FLAGS)

check-asan: deps
	cmake -S . -B $(BUILD_ASAN) -DCMAKE_BUILD_TYPE=Debug -DLYR_SANITIZE=ON $(if $(filter ON,$(WERROR)),-DLYR_WERROR=ON)
	cmake --build $(BUILD_ASAN) -j $(JOBS)
	cd $(BUILD_ASAN) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 ctest $(CTEST_FLAGS)

check-layers: build
	@bash scripts/check_layers.sh $(BUILD)

test check-asan check-layers check: WERROR = ON

# The library built by clang with its lock annotations checked: a guarded
# field used without its lock fails the build.
check-tsa: deps
	CC=clang CXX=clang++ cmake -S . -B $(BUILD_TSA) -DCMAKE_BUILD_TYPE=Debug -DLYR_BUILD_TESTS=OFF \
		"-DCMAKE_CXX_FLAGS=-Wthread-safety -Werror=thread-safety"
	cmake --build $(BUILD_TSA) -j $(JOBS) --target lyr
	CXX=clang++ bash scripts/check_tsa_break.sh

# The whole suite under ThreadSanitizer; any report fails its test.
check-tsan: deps
	CC=clang CXX=clang++ cmake -S . -B $(BUILD_TSAN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLYR_SANITIZE_THREAD=ON
	cmake --build $(BUILD_TSAN) -j $(JOBS)
	cd $(BUILD_TSAN) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest $(CTEST_FLAGS)

check: check-layers test check-asan check-tsa check-tsan check-fuzz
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

# make bench-publish: the last `make bench` run's report (in
# $(BUILD_BENCH)/bench-results) becomes bench/results.md, results.json and
# chart.png, to be committed; `make bench` itself leaves bench/ untouched.
BENCH_REPORT = $(BUILD_BENCH)/bench-results
bench-publish:
	@for f in results.md results.json chart.png; do \
	  test -f $(BENCH_REPORT)/$$f || { echo "bench-publish: no $(BENCH_REPORT)/$$f (run make bench first)"; exit 1; }; done
	cp $(BENCH_REPORT)/results.md $(BENCH_REPORT)/results.json $(BENCH_REPORT)/chart.png bench/
	@echo "bench-publish: bench/results.md, results.json and chart.png now hold that run; commit them"

# make run: lyrhost in the foreground with the self-test agent and the debug
# shell; the banner says where to connect and the login. LYR_PORT sets the
# node server's port, LYR_BIND the address both listen on (loopback by
# default); PASSWORD_FILE names a file whose first line is the shell
# password (without it lyrhost makes one for the run and shows it).
LYR_PORT ?= 6000
LYR_BIND ?= 127.0.0.1
PASSWORD_FILE ?=
run: build
	@mkdir -p $(BUILD)/run
	@echo "make run: starting lyrhost in $(BUILD)/run (Ctrl-C stops it)"
	cd $(BUILD)/run && exec ../bin/lyrhost --agent --bind $(LYR_BIND) --port $(LYR_PORT) \
	  $(if $(PASSWORD_FILE),--password-file $(abspath $(PASSWORD_FILE)))

# make demo: two hosts on loopback, one checked message test, both stopped.
demo: build
	@bash scripts/demo.sh $(BUILD)

# make install PREFIX=DIR: the library, headers, lyrhost, lyrctl, man pages
# (man(3) too after make docs), the CMake package and lyr.pc under DIR.
# make deb: liblyr1, liblyr-dev and lyr-tools, built by dpkg-buildpackage
# from debian/, in $(BUILD)/deb. make docs: the reference in
# $(BUILD)/docs/html and its man(3) pages in $(BUILD)/docs/man.
PREFIX ?= /usr/local
.PHONY: install deb docs
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

deb: build
	cmake --build $(BUILD) --target deb

docs: build
	cmake --build $(BUILD) --target docs

# make cluster: every cluster scenario (as root; docs/cluster.md shows the
# tables). CLUSTER_ARGS picks others, e.g. CLUSTER_ARGS="detect --work /tmp/w".
CLUSTER_ARGS ?= all
cluster: build
	python3 tools/cluster/cluster.py $(CLUSTER_ARGS) --bin $(BUILD)/bin

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_BENCH) $(BUILD_TSA) $(BUILD_TSAN) $(BUILD_FUZZ)
