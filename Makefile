# Build, test and demo entry points. `make test` is what CI runs; `make example` generates the
# example course and runs the organizer's reference ladder on it; `make viz` serves the visualizer
# on the example course with the example participant.
BUILD ?= build
JOBS ?= $(shell nproc)
DEB_PACKAGES := g++ cmake ninja-build nlohmann-json3-dev libssl-dev libicu-dev libgtest-dev libgmock-dev libbenchmark-dev python3 pkg-config \
  chromium fonts-ipafont-gothic

# (chromium draws the page's Japanese in the browser tests' screenshots with the IPA Gothic font.)
.PHONY: deps configure build test example viz clean

EXAMPLE ?= $(BUILD)/example-course
TOOL = $(abspath $(BUILD))/src/transformer-kolu

deps:
	@missing=""; for p in $(DEB_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  SUDO=""; [ "$$(id -u)" = 0 ] || SUDO=sudo; \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing; \
	fi
	@# Node and npm, from Debian when the machine has none (another node's npm is kept), then the
	@# browser tests' driver (playwright-core, pinned by tests/browser/package-lock.json).
	@command -v npm >/dev/null 2>&1 || { SUDO=""; [ "$$(id -u)" = 0 ] || SUDO=sudo; \
	  DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq nodejs npm; }
	@[ -d tests/browser/node_modules/playwright-core ] || (cd tests/browser && npm ci --no-audit --no-fund)

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

example: build
	rm -rf $(EXAMPLE)
	$(BUILD)/tests/make_course $(EXAMPLE)
	cd $(EXAMPLE) && env -u KOLU_MODEL -u KOLU_TESTS -u KOLU_TOKENIZER $(TOOL) test --reference

# Serves the visualizer on the example course with the example (Python) participant; Ctrl-C stops
# it. VIZ_ARGS passes options, e.g. make viz VIZ_ARGS="--open --lang ja".
viz: build
	@[ -f $(EXAMPLE)/model.q4 ] || $(BUILD)/tests/make_course $(EXAMPLE)
	@[ -f $(EXAMPLE)/kolu/parts.json ] || cp -r tests/course/participant/kolu $(EXAMPLE)/
	cd $(EXAMPLE) && env -u KOLU_MODEL -u KOLU_TESTS -u KOLU_TOKENIZER $(TOOL) viz $(VIZ_ARGS)

clean:
	rm -rf $(BUILD)
