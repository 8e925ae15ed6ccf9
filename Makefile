# Thin wrapper around CMake: `make run ARGS="..."`, `make test`,
# `make install [PREFIX=/usr] [DESTDIR=/tmp/x]`, `make package`, and
# `make check-cluster` for the cluster driver in contrib/cluster/.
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

# The format tests read reports with real consumers: rapper and xmllint; the
# metadata tests write and read images with Pillow and exiftool; the CBOR reader is
# held against cbor2 (and libcbor, which scripts/ensure-deps always installs).
test: build
	@scripts/ensure-deps raptor2-utils libxml2-utils python3-pil libimage-exiftool-perl python3-cbor2
	cd $(BUILD_DIR) && ctest --output-on-failure -j8

clean:
	rm -rf $(BUILD_DIR)

# The cluster driver (contrib/cluster/): its tests on real Dask schedulers and
# workers, a CTest project of their own against the tavelin of $(BUILD_DIR), and
# the only target that installs Dask. After `make check-sanitize`,
# `make check-cluster BUILD_DIR=build-sanitize` runs them on the sanitizer build.
CLUSTER_DEPS := python3-distributed
CLUSTER_JOBS ?= 4
.PHONY: check-cluster
check-cluster: build
	@scripts/ensure-deps $(CLUSTER_DEPS)
	cmake -S contrib/cluster -B $(BUILD_DIR)/cluster -DTAVELIN_BUILD_DIR=$(abspath $(BUILD_DIR)) >/dev/null
	cd $(BUILD_DIR)/cluster && ctest --output-on-failure -j$(CLUSTER_JOBS)

# Installing and packaging. PREFIX overrides the configured CMAKE_INSTALL_PREFIX
# (/usr/local unless set); DESTDIR is prepended to every installed path.
PREFIX ?=
.PHONY: install package

install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) $(if $(PREFIX),--prefix "$(PREFIX)")

# The Debian package, built in $(PACKAGE_BUILD_DIR) with tavelin linked against the
# shared libpng and zlib (a distribution package must not embed them) and with
# Debian's hardening flags (dpkg-buildflags), and written to $(BUILD_DIR).
# dpkg-shlibdeps (dpkg-dev) and file compute its Depends line.
# package-build builds that tree alone (the benchmarks time its binary too).
PACKAGE_BUILD_DIR ?= $(BUILD_DIR)/package
buildflags = $$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get $(1))
.PHONY: package-build
package-build:
	@scripts/ensure-deps dpkg-dev file
	cmake -S . -B $(PACKAGE_BUILD_DIR) -DTAVELIN_STATIC=OFF -DBUILD_TESTING=OFF \
	  -DCMAKE_CXX_FLAGS="$(call buildflags,CPPFLAGS) $(call buildflags,CXXFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$(call buildflags,LDFLAGS)"
	cmake --build $(PACKAGE_BUILD_DIR) -j

package: package-build
	cd $(PACKAGE_BUILD_DIR) && cpack -G DEB -B $(abspath $(BUILD_DIR))

# --- Benchmarks: tavelin against its floors and peers (bench/run.sh) ---
.PHONY: bench bench-micro
bench:
	@bench/run.sh

# The cluster driver (contrib/cluster/dask_corpus.py) on a local cluster against
# tavelin alone, over 50,000 of this machine's PNG paths (bench/dask_bench.sh;
# WORKERS, PARTITIONS, ROUNDS and PATHS set it).
.PHONY: bench-cluster
bench-cluster: build
	@bench/dask_bench.sh

# The skip loop alone: CRC methods, read sizes and mappings (Google Benchmark).
bench-micro: build
	@scripts/ensure-deps libbenchmark-dev libdeflate-dev
	cmake -S . -B $(BUILD_DIR) >/dev/null
	cmake --build $(BUILD_DIR) --target skip_benchmark -j
	cat /var/tmp/tavelin-bench/large.png >/dev/null 2>&1 || bench/run.sh
	./$(BUILD_DIR)/skip_benchmark

# --- Reliability: sanitizer build, memory checks, fuzzing ----------------------
# check-sanitize: the whole suite on an ASan+UBSan build (clang when present, which
# also builds the fuzz target), the valgrind and address-space-limit cases on the
# plain build (neither can run a sanitized binary), and a short
# fuzz run. fuzz: a fuzz run of FUZZ_SECONDS on FUZZ_JOBS workers, its corpus in
# FUZZ_DIR (kept between runs).
SANITIZE_DIR ?= build-sanitize
FUZZ_SECONDS ?= 300
FUZZ_JOBS ?= 2
FUZZ_DIR ?= /var/tmp/tavelin-fuzz
FUZZ_SMOKE_SECONDS ?= 60
RELIABILITY_DEPS := valgrind clang libclang-rt-14-dev

.PHONY: check-sanitize check-thread fuzz

# check-thread: the corpus mode's tests (the hints' closing line of a corpus run among
# them), the threaded CRC's, and those of the decoders each worker keeps from image
# to image (XmpReuse, Credentials.Workers) on a ThreadSanitizer build.
THREAD_SANITIZE_DIR ?= build-tsan
$(THREAD_SANITIZE_DIR)/CMakeCache.txt:
	@scripts/ensure-deps $(RELIABILITY_DEPS)
	cmake -S . -B $(THREAD_SANITIZE_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVELIN_THREAD_SANITIZE=ON

check-thread: $(THREAD_SANITIZE_DIR)/CMakeCache.txt
	cmake --build $(THREAD_SANITIZE_DIR) -j8
	cd $(THREAD_SANITIZE_DIR) && ctest --output-on-failure -j4 -R '^((CorpusRun|CorpusSafety|CorpusOperations|JsonRecords|Load|ParallelCrc|XmpReuse)\.|(Metadata\.OtherFormatsUnchanged|TerminalView\.Hint|Credentials\.Workers)$$)'


$(SANITIZE_DIR)/CMakeCache.txt:
	@scripts/ensure-deps $(RELIABILITY_DEPS)
	if command -v clang++ >/dev/null 2>&1; then \
	  CC=clang CXX=clang++ cmake -S . -B $(SANITIZE_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVELIN_FUZZ=ON; \
	else \
	  cmake -S . -B $(SANITIZE_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVELIN_SANITIZE=ON; \
	fi

check-sanitize: $(SANITIZE_DIR)/CMakeCache.txt build check-thread
	@scripts/ensure-deps $(RELIABILITY_DEPS)
	cmake --build $(SANITIZE_DIR) -j
	cd $(SANITIZE_DIR) && ctest --output-on-failure -j4
	cd $(BUILD_DIR) && ctest --output-on-failure -j4 -R '^(EveryOutcome/MemoryCheck|BeforeAndAfterTheImageData/(UnstorableText|HugeExif))'
	if [ -x $(SANITIZE_DIR)/fuzz/tavelin_fuzzer ]; then \
	  rm -rf $(SANITIZE_DIR)/fuzz-smoke && \
	  fuzz/run-fuzz $(CURDIR)/$(SANITIZE_DIR)/fuzz/tavelin_fuzzer $(FUZZ_SMOKE_SECONDS) 2 \
	    $(CURDIR)/$(SANITIZE_DIR)/fuzz-smoke >$(SANITIZE_DIR)/fuzz-smoke.log 2>&1 || \
	    { tail -60 $(SANITIZE_DIR)/fuzz-smoke.log; exit 1; }; \
	  grep -E '^#[0-9]+: cov' $(SANITIZE_DIR)/fuzz-smoke.log | tail -1; \
	else \
	  echo "check-sanitize: no libFuzzer (clang), fuzz smoke run skipped"; \
	fi

fuzz: $(SANITIZE_DIR)/CMakeCache.txt
	cmake --build $(SANITIZE_DIR) -j --target tavelin_fuzzer
	fuzz/run-fuzz $(CURDIR)/$(SANITIZE_DIR)/fuzz/tavelin_fuzzer $(FUZZ_SECONDS) $(FUZZ_JOBS) $(FUZZ_DIR)
# --------------------------------------------------------------------------------
