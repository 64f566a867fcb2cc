# Every target installs what it needs (Debian packages) and builds before it runs.
BUILD_DIR ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all build test deps-build deps-test clean
.PHONY: deps-e2e test-e2e

all: build

# Configuring needs the test packages too (GoogleTest, the clip maker), as the tests are part of
# the build.
deps-build:
	@scripts/install-deps.sh build test

deps-test:
	@scripts/install-deps.sh build test

$(BUILD_DIR)/CMakeCache.txt:
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps-build $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: deps-test build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD_DIR)

# The end-to-end suite's tools (browser, readers, decoders); `make test` runs the suite too.
deps-e2e:
	@scripts/install-deps.sh e2e

test: deps-e2e

test-e2e: deps-test deps-e2e build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) -L e2e

# The command-line host. `make demo` packages its built-in test pattern into demo/.
.PHONY: demo deps-demo deps-cli-test

deps-demo:
	@scripts/install-deps.sh build test demo

demo: deps-demo $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j $(JOBS) --target fragmux_cli
	$(BUILD_DIR)/tools/fragmux/fragmux --segments demo/
	@echo
	@echo "Watch it:  python3 -m http.server -d demo --bind 127.0.0.1 8000"
	@echo "then open  http://127.0.0.1:8000/player.html"

# The CLI tests play the segments in Chromium.
deps-cli-test:
	@scripts/install-deps.sh cli-test

test: deps-cli-test

# Benchmarks: never part of `make test`.
BENCH_REPS ?= 10
BENCH_MIN_TIME ?= 0.3
BENCH_OUT ?= $(BUILD_DIR)/bench/results
# The single-stream rows run on one CPU, so that the paired library and baseline blocks share
# its caches; the scale rows use them all.
BENCH_CPU ?= $(shell echo $$(( $$(nproc) - 1 )))

.PHONY: bench bench-instructions deps-bench bench-build

deps-bench:
	@scripts/install-deps.sh build test bench

bench-build: deps-bench $(BUILD_DIR)/CMakeCache.txt
	cmake -S . -B $(BUILD_DIR) -DFRAGMUX_BUILD_BENCH=ON
	cmake --build $(BUILD_DIR) -j $(JOBS) --target fragmux_bench fragmux_bench_memory fragmux_bench_workload

bench: bench-build
	$(BUILD_DIR)/bench/fragmux_bench_memory
	taskset -c $(BENCH_CPU) $(BUILD_DIR)/bench/fragmux_bench --benchmark_filter='^(mux|control|live)/' \
	  --benchmark_repetitions=$(BENCH_REPS) --benchmark_min_time=$(BENCH_MIN_TIME) \
	  --benchmark_enable_random_interleaving=true --benchmark_display_aggregates_only=true \
	  --benchmark_out=$(BENCH_OUT)-single.json --benchmark_out_format=json
	$(BUILD_DIR)/bench/fragmux_bench --benchmark_filter='^scale/' \
	  --benchmark_repetitions=$(BENCH_REPS) --benchmark_min_time=$(BENCH_MIN_TIME) \
	  --benchmark_enable_random_interleaving=true --benchmark_display_aggregates_only=true \
	  --benchmark_out=$(BENCH_OUT)-scale.json --benchmark_out_format=json
	bench/report.py $(BENCH_OUT)-single.json $(BENCH_OUT)-scale.json

bench-instructions: bench-build
	bench/instructions.sh $(BUILD_DIR)
