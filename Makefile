# The test command is `make test`: it installs what a fresh machine lacks, checks that every
# C and C++ file is in the committed format, builds, runs every test through CTest and then
# each fuzz target for a bounded time.
JOBS ?= $(shell nproc)

NPM_CI = npm ci --no-audit --no-fund --loglevel=error

# The npm packages of the interop test and of the session benchmark. Each folder is installed
# only when its node_modules is missing or older than its lock file; npm ci rewrites
# node_modules/.package-lock.json, and touching it records the install's time.
INTEROP_PACKAGES = Tests/Interop/node_modules/.package-lock.json
REFERENCE_PACKAGES = bench/reference/node_modules/.package-lock.json

.PHONY: all deps node format build test unit fuzz bench sanitize demo clean

all: build

deps:
	scripts/install-deps

node: deps
	scripts/install-deps node

%/node_modules/.package-lock.json: %/package-lock.json | node
	$(NPM_CI) --prefix $*
	touch $@

format: deps
	scripts/check-format

build: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

unit: build $(INTEROP_PACKAGES)
	ctest --preset default -j $(JOBS) --output-on-failure

fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS) --target fuzz-targets
	scripts/run-fuzz

test: format unit fuzz

bench: build $(REFERENCE_PACKAGES)
	build/bench/WireJSONBench
	python3 bench/session.py
	build/bench/PropertyListBench
	build/bench/FinderServiceBench

sanitize: deps $(INTEROP_PACKAGES)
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
