# Build, test and demo entry points. `make test` is what CI runs; `make example` generates the
# example course and runs the organizer's reference ladder on it; `make viz` serves the visualizer
# on the example course with the example participant. The last two install and build only what
# they run: the tool and the course writer.
BUILD ?= build
JOBS ?= $(shell nproc)
# What configuring and building need (CMake finds GoogleTest and Google Benchmark even when only the
# tool is built), and what `make example` and `make viz` run: the tool and python3 for the example
# participant.
BUILD_PACKAGES := g++ cmake ninja-build nlohmann-json3-dev libssl-dev libicu-dev libgtest-dev libgmock-dev libbenchmark-dev python3 pkg-config
# The browser tests' only: chromium draws the page's Japanese in their screenshots with the IPA
# Gothic font.
BROWSER_PACKAGES := chromium fonts-ipafont-gothic
# The targets `make example` and `make viz` run.
RUN_TARGETS := transformer-kolu make_course

# The fuzzing build: clang, ASan and UBSan on every target, libFuzzer harnesses run FUZZ_SECONDS each.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 30
FUZZ_PACKAGES := clang libclang-rt-dev

.PHONY: deps build-deps fuzz-deps configure build build-run test fuzz example viz clean

EXAMPLE ?= $(BUILD)/example-course
TOOL = $(abspath $(BUILD))/src/transformer-kolu

# Installs whichever of the Debian packages in $(1) are missing.
define install_missing
	@missing=""; for p in $(1); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  SUDO=""; [ "$$(id -u)" = 0 ] || SUDO=sudo; \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing; \
	fi
endef

build-deps:
	$(call install_missing,$(BUILD_PACKAGES))

deps: build-deps
	$(call install_missing,$(BROWSER_PACKAGES))
	@# Node and npm, from Debian when the machine has none (another node's npm is kept), then the
	@# browser tests' driver (playwright-core, pinned by tests/browser/package-lock.json).
	@command -v npm >/dev/null 2>&1 || { SUDO=""; [ "$$(id -u)" = 0 ] || SUDO=sudo; \
	  DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq nodejs npm; }
	@[ -d tests/browser/node_modules/playwright-core ] || (cd tests/browser && npm ci --no-audit --no-fund)

fuzz-deps:
	$(call install_missing,$(FUZZ_PACKAGES))

# Configuring needs no browser: node, found or not here, is looked for again by the next configure.
configure: build-deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

# Everything: the tool, the tests and their programs, the benchmarks.
build: deps configure
	cmake --build $(BUILD) -j $(JOBS)

# Only the tool and the course writer.
build-run: configure
	cmake --build $(BUILD) -j $(JOBS) --target $(RUN_TARGETS)

# The fuzzing step runs first, so CTest's summary is the last thing the run prints.
test: build
	$(MAKE) fuzz
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# The clang build of the tool and its libraries (the tests build with clang too, but CI time is
# kept for the harnesses), every library under the sanitizers.
fuzz: deps fuzz-deps
	CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOLU_FUZZ=ON -DKOLU_BENCH=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_all transformer-kolu
	fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

example: build-run
	rm -rf $(EXAMPLE)
	$(BUILD)/tests/make_course $(EXAMPLE)
	cd $(EXAMPLE) && env -u KOLU_MODEL -u KOLU_TESTS -u KOLU_TOKENIZER $(TOOL) test --reference

# Serves the visualizer on the example course with the example (Python) participant; Ctrl-C stops
# it. VIZ_ARGS passes options, e.g. make viz VIZ_ARGS="--open --lang ja".
viz: build-run
	@[ -f $(EXAMPLE)/model.q4 ] || $(BUILD)/tests/make_course $(EXAMPLE)
	@[ -f $(EXAMPLE)/kolu/parts.json ] || cp -r tests/course/participant/kolu $(EXAMPLE)/
	cd $(EXAMPLE) && env -u KOLU_MODEL -u KOLU_TESTS -u KOLU_TOKENIZER $(TOOL) viz $(VIZ_ARGS)

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD)
