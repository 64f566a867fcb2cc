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

# The whole suite: unit, memory-checker, end-to-end (deps-e2e) and command-line (deps-cli-test)
# tests but WebKit's (make test-players), then the ASan+UBSan pass.
test: deps-test deps-e2e deps-cli-test build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) -E '^cli_webkit$$'
	$(MAKE) check-asan

clean:
	rm -rf $(BUILD_DIR)

# Installs the library, header, pkg-config file, CMake package, the tool and its man page into
# PREFIX (root needed for /usr/local), refreshing the linker's cache there.
PREFIX ?= /usr/local
.PHONY: install
install: build
	scripts/install.sh $(BUILD_DIR) $(PREFIX)

# The end-to-end suite's tools (browser, readers, decoders); `make test` runs the suite too.
deps-e2e:
	@scripts/install-deps.sh e2e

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

# The CLI tests play the segments in Chromium and Firefox, with the page of the tool and with
# hls.js, Shaka Player, dash.js and video.js, and in WebKitGTK (on a virtual display).
deps-cli-test:
	@scripts/install-deps.sh cli-test live-servers webkit

# The live-feed cases against real servers, each join and pull repeated 20 times (`make test`
# runs them 3 times each).
.PHONY: test-live-soak
test-live-soak: deps-test deps-e2e deps-cli-test build
	FRAGMUX_SOAK=1 ctest --test-dir $(BUILD_DIR) --output-on-failure -R '^cli_feeds$$'

# WebKitGTK plays the tool's outputs (on a virtual display). Its GStreamer decoder drops late
# frames when the machine is busy, and the test counts every frame, so it runs on its own
# rather than beside the rest of the suite.
.PHONY: test-players
test-players: deps-test deps-e2e deps-cli-test build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -R '^cli_webkit$$'

# The reader-by-output table: VLC, mpv and GStreamer's playbin and playbin3 read the tool's -o,
# HLS and DASH output and ffmpeg's own of the same inputs (never part of `make test`).
.PHONY: check-readers deps-readers
deps-readers:
	@scripts/install-deps.sh readers

check-readers: deps-readers build
	python3 tests/readers/check_readers.py $(BUILD_DIR)/tools/fragmux/fragmux $(BUILD_DIR)/readers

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

# The command-line tool against the ffmpeg command on the same files (made once in
# BENCH_CLI_DIR), alternating; median wall times, their ratios and memory growth.
BENCH_CLI_DIR ?= $(BUILD_DIR)/bench-cli
BENCH_CLI_REPS ?= 5

.PHONY: bench-cli

bench-cli: deps-build $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j $(JOBS) --target fragmux_cli
	bench/cli_bench.py $(BUILD_DIR)/tools/fragmux/fragmux $(BENCH_CLI_DIR) $(BENCH_CLI_REPS)

# Live latency of `fragmux --live` beside FFmpeg's own live HLS muxer on one real-time feed,
# with hls.js in Chromium following each playlist (BENCH_LIVE_SECONDS of input, 10 minutes by
# default). Never part of `make test`.
BENCH_LIVE_SECONDS ?= 600
# Low-latency rows (fragmux --live --serve, 200 ms parts): players, and loopback viewers
# making blocking reloads in the middle third of the run.
BENCH_LIVE_VIEWERS ?= 500
# The publish row: paced feeds, each its own tool, uploading to one nginx (bench/publish_feeds.py).
BENCH_PUBLISH_FEEDS ?= 50
BENCH_PUBLISH_SECONDS ?= 60
# The many-feeds row: feeds side by side, each paced in real time.
BENCH_LIVE_FEEDS ?= 1000
BENCH_LIVE_FEEDS_SECONDS ?= 30
.PHONY: bench-live

bench-live: deps-test deps-e2e deps-cli-test $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j $(JOBS) --target fragmux_cli
	tests/e2e/npm_ci.sh tests/e2e $(BUILD_DIR)/tests/e2e/node
	bench/live_latency.py $(BUILD_DIR)/tools/fragmux/fragmux $(BUILD_DIR)/tests/e2e/node/node_modules \
	  $(BENCH_LIVE_SECONDS)
	bench/serve_latency.py $(BUILD_DIR)/tools/fragmux/fragmux $(BUILD_DIR)/tests/e2e/node/node_modules \
	  $(BENCH_LIVE_SECONDS) $(BENCH_LIVE_VIEWERS)
	bench/publish_feeds.py $(BUILD_DIR)/tools/fragmux/fragmux $(BENCH_PUBLISH_FEEDS) \
	  $(BENCH_PUBLISH_SECONDS)
	bench/live_feeds.py $(BUILD_DIR)/tools/fragmux/fragmux $(BENCH_LIVE_FEEDS) $(BENCH_LIVE_FEEDS_SECONDS)

# The live tool beside `ffmpeg -c copy -f hls` on the same faulty feeds (a clock step, RTMP
# republishes, an SRT hang-up, a full disk): one row per case and packager. Never part of
# `make test`; the full-disk rows need root (a tmpfs).
.PHONY: bench-feeds
bench-feeds: deps-test deps-cli-test $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j $(JOBS) --target fragmux_cli
	bench/feeds_beside_ffmpeg.py $(BUILD_DIR)/tools/fragmux/fragmux

# Sanitizer passes: the library and the unit suite built with the sanitizer in their own build
# dirs, then the unit suite run (valgrind cannot run sanitized code, so its pass is left out).
# Named after BUILD_DIR, so that another build dir (another release's, say) has its own.
# The install tests stay out too: the programs they install and start run outside the
# sanitizer's runtime.
ASAN_DIR ?= $(BUILD_DIR)-asan
TSAN_DIR ?= $(BUILD_DIR)-tsan
SANITIZER_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

.PHONY: check-asan check-tsan

check-asan: deps-test
	cmake -S . -B $(ASAN_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFRAGMUX_SANITIZE=address,undefined
	cmake --build $(ASAN_DIR) -j $(JOBS)
	$(SANITIZER_ENV) ctest --test-dir $(ASAN_DIR) --output-on-failure -j $(JOBS) -E '_memcheck$$|^install_(and_consume|system)$$'

check-tsan: deps-test
	cmake -S . -B $(TSAN_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFRAGMUX_SANITIZE=thread
	cmake --build $(TSAN_DIR) -j $(JOBS)
	$(SANITIZER_ENV) ctest --test-dir $(TSAN_DIR) --output-on-failure -j $(JOBS) -E '_memcheck$$|^install_(and_consume|system)$$'

# Fuzzing: a libFuzzer target built with clang, ASan and UBSan, run for FUZZ_SECONDS from the
# committed seed corpus (fuzz/corpus); new inputs and any crash land in the build dir.
FUZZ_DIR ?= $(BUILD_DIR)-fuzz
FUZZ_SECONDS ?= 60
FUZZ_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

.PHONY: fuzz deps-fuzz

deps-fuzz:
	@scripts/install-deps.sh build fuzz

fuzz: deps-fuzz
	cmake -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DFRAGMUX_SANITIZE=address,undefined,fuzzer-no-link \
	  -DFRAGMUX_BUILD_TESTS=OFF -DFRAGMUX_BUILD_FUZZ=ON
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fragmux_fuzz_calls
	mkdir -p $(FUZZ_DIR)/corpus
	$(FUZZ_ENV) $(FUZZ_DIR)/fuzz/fragmux_fuzz_calls -max_total_time=$(FUZZ_SECONDS) -timeout=10 \
	  -rss_limit_mb=2048 -max_len=8192 -print_final_stats=1 -close_fd_mask=2 \
	  -artifact_prefix=$(FUZZ_DIR)/ $(FUZZ_DIR)/corpus fuzz/corpus

# Lint: clang-format in check mode over every C and C++ file, clang-tidy over the library with
# the committed .clang-tidy (warnings are errors).
LINT_DIR ?= $(BUILD_DIR)-lint
LINT_FILES = $(shell find include src tests fuzz tools bench examples -name '*.c' -o -name '*.cpp' -o -name '*.h')

.PHONY: lint deps-lint

deps-lint:
	@scripts/install-deps.sh build lint

lint: deps-lint
	clang-format --dry-run --Werror $(LINT_FILES)
	cmake -S . -B $(LINT_DIR) -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DFRAGMUX_BUILD_TESTS=OFF >/dev/null
	clang-tidy -p $(LINT_DIR) --quiet $(wildcard src/*/*.cpp)
