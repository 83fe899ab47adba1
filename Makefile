# Two commands matter: `make demo` and `make test`. Everything else is a step of them.
JOBS ?= $(shell nproc)
CTEST_ARGS ?=

.PHONY: all deps configure build build-windows build-native test test-windows test-native demo bench decoder-diff encoder-diff clean

all: build

deps:
	@bash tools/install-deps.sh

build/windows/build.ninja: CMakeLists.txt CMakePresets.json cmake/toolchain-mingw64.cmake | deps
	cmake --preset windows >/dev/null

build/native/build.ninja: CMakeLists.txt CMakePresets.json | deps
	cmake --preset native >/dev/null

build-windows: deps build/windows/build.ninja
	cmake --build build/windows -j $(JOBS)

build-native: deps build/native/build.ninja
	cmake --build build/native -j $(JOBS)

build: build-native build-windows

test-native: build-native
	cd build/native && ctest -j $(JOBS) --output-on-failure $(CTEST_ARGS)

test-windows: build-windows
	cd build/windows && ctest -j $(JOBS) --output-on-failure $(CTEST_ARGS)

# Runs both suites and fails if either fails; each prints its ctest summary.
test: build
	@rc=0; \
	echo "== native tests"; (cd build/native && ctest -j $(JOBS) --output-on-failure $(CTEST_ARGS)) || rc=1; \
	echo "== windows tests (under Wine)"; (cd build/windows && ctest -j $(JOBS) --output-on-failure $(CTEST_ARGS)) || rc=1; \
	exit $$rc

demo: build-windows
	@bash tools/demo.sh

# Benchmarks have presets of their own: optimised, without sanitizers.
bench: deps
	cmake --preset bench-native >/dev/null
	cmake --preset bench-windows >/dev/null
	cmake --build build/bench-native --target bench_all -j $(JOBS)
	cmake --build build/bench-windows --target bench_all -j $(JOBS)
	@python3 tools/run-benches.py build/bench-native build/bench-windows

# Both comparisons in full, each after its self-test (which proves it counts wrong answers).
decoder-diff: build
	@python3 decoder/tools/decoder-diff.py --self-test
	@python3 decoder/tools/decoder-diff.py
	@python3 decoder/tools/decoder-syntax-diff.py --self-test
	@python3 decoder/tools/decoder-syntax-diff.py

encoder-diff: build-native
	@python3 decoder/tools/encoder-diff.py

clean:
	rm -rf build/windows build/native build/bench-native build/bench-windows
