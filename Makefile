# Thin wrapper over the CMake presets; every target installs what a fresh machine lacks first.
JOBS ?= $(shell nproc)
SECONDS ?= 60
CTEST = ctest --no-tests=error --output-on-failure -j $(JOBS)

.PHONY: all setup build test check asan tsan demo bench fuzz clean

all: build

setup:
	@bash scripts/setup

build: setup
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

test: build
	cd build/default && $(CTEST)

asan: setup
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 $(CTEST)

tsan: setup
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 $(CTEST)

check: asan tsan

demo: build
	build/default/tools/quenvar/quenvar demo

bench: build
	@for b in build/default/bench/bench_*; do [ -x "$$b" ] && "$$b"; done

fuzz: setup
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS) --target fuzzers
	@for f in build/fuzz/fuzz/fuzz_*; do [ -x "$$f" ] || continue; \
	  echo "== $$f ($(SECONDS) s)"; mkdir -p "build/fuzz/corpus/$$(basename $$f)"; \
	  "$$f" -max_total_time=$(SECONDS) -rss_limit_mb=2048 -timeout=25 "build/fuzz/corpus/$$(basename $$f)" fuzz/seeds/$$(basename $$f) || exit 1; done

clean:
	rm -rf build
