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
