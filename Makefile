# Thin wrapper over the CMake presets; every target installs what a fresh machine lacks first.
JOBS ?= $(shell nproc)
SECONDS ?= 60
CTEST = ctest --no-tests=error --output-on-failure -j $(JOBS)

.PHONY: all setup build test check asan tsan m32 warnings demo bench bench-table fuzz clean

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

# The corpus, the mutation sweep, failure injection and the platform's own tests at 32 bits, where
# size and position arithmetic has no spare room, under ASan and UBSan; only what they need is
# built, unoptimised as the 64-bit ASan build is: the same checks, a third of the compiling. A
# machine without the 32-bit toolchain skips it and says so.
M32_TESTS = tests/corpus/corpus_test tests/corpus/corpus_mutation_test \
  tests/corpus/corpus_injection_test tests/platform/platform_tests
m32: setup
	@if ! echo 'int main() {}' | $${CXX:-c++} -m32 -fsanitize=address,undefined -x c++ - -o /dev/null 2>/dev/null; then \
	  echo "m32: SKIPPED: no 32-bit toolchain here (g++-multilib)"; exit 0; fi; \
	set -e; cmake --preset m32; cmake --build --preset m32 -j $(JOBS) --target $(notdir $(M32_TESTS)); \
	for t in $(M32_TESTS); do echo "== m32 $$t"; \
	  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 build/m32/$$t --gtest_brief=1; done

check: asan tsan m32

# Warnings as errors where the builds above do not look: Release with gcc, whose optimiser warns
# where -O2 with debug info does not, of what a packager builds (the libraries, the tool and the
# examples), and clang, of the same and the benchmarks; the tests, which gcc builds three times
# above with its warnings as errors, are left out of it to keep the job inside its time on two
# CPUs. Built only, not run.
warnings: setup
	cmake --preset release
	cmake --build --preset release -j $(JOBS)
	cmake --preset clang
	cmake --build --preset clang -j $(JOBS)

demo: build
	build/default/tools/quenvar/quenvar demo

bench: build
	@for b in build/default/bench/bench_*; do [ -x "$$b" ] && "$$b"; done

# The whole table of a call's costs beside their targets (bench/table.sh); BLOCKS and CALLS size
# the interleaved blocks of the timed rows.
BLOCKS ?= 20
CALLS ?= 1000
bench-table: build
	@bash bench/table.sh build/default --blocks $(BLOCKS) --calls $(CALLS)

fuzz: setup
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS) --target fuzzers
	@for f in build/fuzz/fuzz/fuzz_*; do [ -x "$$f" ] || continue; \
	  echo "== $$f ($(SECONDS) s)"; mkdir -p "build/fuzz/corpus/$$(basename $$f)"; \
	  "$$f" -max_total_time=$(SECONDS) -rss_limit_mb=2048 -timeout=25 "build/fuzz/corpus/$$(basename $$f)" fuzz/seeds/$$(basename $$f) || exit 1; done

clean:
	rm -rf build
