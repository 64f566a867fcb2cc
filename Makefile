# Every target installs what it needs (Debian packages) and builds before it runs.
BUILD_DIR ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all build test deps-build deps-test clean

all: build

deps-build:
	@scripts/install-deps.sh build

deps-test:
	@scripts/install-deps.sh build test

$(BUILD_DIR)/CMakeCache.txt:
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps-build $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: deps-test build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)
	$(MAKE) check-asan

clean:
	rm -rf $(BUILD_DIR)

# Sanitizer passes: the library and the unit suite built with the sanitizer in their own build
# dirs, then the unit suite run (valgrind cannot run sanitized code, so its pass is left out).
ASAN_DIR ?= build-asan
TSAN_DIR ?= build-tsan
SANITIZER_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

.PHONY: check-asan check-tsan

check-asan: deps-test
	cmake -S . -B $(ASAN_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFRAGMUX_SANITIZE=address,undefined
	cmake --build $(ASAN_DIR) -j $(JOBS)
	$(SANITIZER_ENV) ctest --test-dir $(ASAN_DIR) --output-on-failure -j $(JOBS) -E '_memcheck$$|^install_and_consume$$'

check-tsan: deps-test
	cmake -S . -B $(TSAN_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFRAGMUX_SANITIZE=thread
	cmake --build $(TSAN_DIR) -j $(JOBS)
	$(SANITIZER_ENV) ctest --test-dir $(TSAN_DIR) --output-on-failure -j $(JOBS) -E '_memcheck$$|^install_and_consume$$'

# Fuzzing: a libFuzzer target built with clang, ASan and UBSan, run for FUZZ_SECONDS from the
# committed seed corpus (fuzz/corpus); new inputs and any crash land in the build dir.
FUZZ_DIR ?= build-fuzz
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
LINT_DIR ?= build-lint
LINT_FILES = $(shell find include src tests fuzz -name '*.c' -o -name '*.cpp' -o -name '*.h')

.PHONY: lint deps-lint

deps-lint:
	@scripts/install-deps.sh build lint

lint: deps-lint
	clang-format --dry-run --Werror $(LINT_FILES)
	cmake -S . -B $(LINT_DIR) -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DFRAGMUX_BUILD_TESTS=OFF >/dev/null
	clang-tidy -p $(LINT_DIR) --quiet $(wildcard src/*/*.cpp)
