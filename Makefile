# The test command is `make test`; it installs what a fresh machine lacks, then builds and tests.
JOBS ?= $(shell nproc)

.PHONY: all deps build test clean

all: build

deps:
	scripts/install-deps

build: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

test: build
	ctest --preset default -j $(JOBS) --output-on-failure

clean:
	rm -rf build build-asan build-tsan
