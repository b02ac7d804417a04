# SPDX-License-Identifier: MIT
# Entry points for people and CI: `make run` and `make test` install what is
# missing, build, and then start the app or run every suite.
BUILD ?= build
WORKER_ENV = $(shell scripts/worker-env.sh)
PY = $(WORKER_ENV)/bin/python
JOBS ?= $(shell nproc)

.PHONY: all install configure build test test-cpp test-worker bench run clean

all: build

install:
	scripts/install.sh

configure: install
	cmake -S . -B $(BUILD) -G Ninja -DWORKER_PYTHON=$(PY)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	scripts/test.sh $(BUILD)

bench: build
	scripts/bench.sh $(BUILD)

run: build
	$(BUILD)/trako-kovi

clean:
	rm -rf $(BUILD)
