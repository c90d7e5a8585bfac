# The test command is `make test`: it installs what a fresh machine lacks, builds, runs every
# test through CTest and then each fuzz target for a bounded time.
JOBS ?= $(shell nproc)

NPM_CI = npm ci --no-audit --no-fund --loglevel=error

.PHONY: all deps build test unit fuzz bench sanitize demo clean

all: build

deps:
	scripts/install-deps
	$(NPM_CI) --prefix Tests/Interop

build: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

unit: build
	ctest --preset default -j $(JOBS) --output-on-failure

fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS) --target fuzz-targets
	scripts/run-fuzz

test: unit fuzz

bench: build
	build/bench/WireJSONBench
	$(NPM_CI) --prefix bench/reference
	python3 bench/session.py
	build/bench/FinderServiceBench

sanitize: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS) --output-on-failure
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS) --output-on-failure

demo: build
	scripts/demo

clean:
	rm -rf build build-asan build-tsan build-fuzz
