# Thin wrapper around CMake: `make run ARGS="..."`, `make test`,
# `make install [PREFIX=/usr] [DESTDIR=/tmp/x]`, `make package`.
BUILD_DIR ?= build
SAMPLE := samples/leaf.png
ARGS ?= --all $(SAMPLE)

.PHONY: all build run test deps clean

all: build

deps:
	@scripts/ensure-deps

$(BUILD_DIR)/CMakeCache.txt:
	@scripts/ensure-deps
	cmake -S . -B $(BUILD_DIR)

build: $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j

run: build
	./$(BUILD_DIR)/tavelin $(ARGS)

# The format tests read reports with real consumers: rapper and xmllint.
test: build
	@scripts/ensure-deps raptor2-utils libxml2-utils
	cd $(BUILD_DIR) && ctest --output-on-failure -j4

clean:
	rm -rf $(BUILD_DIR)

# Installing and packaging. PREFIX overrides the configured CMAKE_INSTALL_PREFIX
# (/usr/local unless set); DESTDIR is prepended to every installed path.
PREFIX ?=
.PHONY: install package

install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) $(if $(PREFIX),--prefix "$(PREFIX)")

# The Debian package, in $(BUILD_DIR); dpkg-shlibdeps (dpkg-dev) and file compute
# its Depends line.
package: build
	@scripts/ensure-deps dpkg-dev file
	cd $(BUILD_DIR) && cpack -G DEB

# --- Benchmarks: tavelin against its floors and peers (bench/run.sh) ---
.PHONY: bench bench-micro
bench:
	@bench/run.sh

# The skip loop alone: CRC methods, read sizes and mappings (Google Benchmark).
bench-micro: build
	@scripts/ensure-deps libbenchmark-dev libdeflate-dev
	cmake -S . -B $(BUILD_DIR) >/dev/null
	cmake --build $(BUILD_DIR) --target skip_benchmark -j
	cat /var/tmp/tavelin-bench/large.png >/dev/null 2>&1 || bench/run.sh
	./$(BUILD_DIR)/skip_benchmark
