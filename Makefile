# Thin wrapper around CMake: `make run ARGS="..."`, `make test`.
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
