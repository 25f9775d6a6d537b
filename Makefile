# The commands of the README: `make run`, `make server`, `make test` and `make bench`.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
# One compile of a Beast-heavy test file takes up to 2.2 GB: at most one job per 2.5 GiB of
# memory, so a full build from an empty cache does not run the machine out of memory.
JOBS ?= $(shell awk -v n=$$(nproc) '/MemTotal/ {j=int($$2/2621440); if (j<1) j=1; print (j<n?j:n)}' /proc/meminfo)
DATA ?= ./data

.PHONY: all deps configure build web web-test e2e run server test bench clean \
	test-asan test-tsan fuzz-build fuzz

all: build web

deps:
	@bash scripts/deps.sh

$(BUILD_DIR)/build.ninja: | deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

configure: $(BUILD_DIR)/build.ninja

build: deps configure web
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The desktop program with its window; its pages come from the built client in web/dist.
run: build web
	$(BUILD_DIR)/app/quendra

# The headless chat server on $(DATA).
server: build
	$(BUILD_DIR)/kestrum-server/kestrum-server $(DATA)

# The web client: npm ci only when the lock file changed, then the production build in web/dist.
web/node_modules/.ci-stamp: web/package.json web/package-lock.json | deps
	cd web && npm ci
	touch $@

web: web/node_modules/.ci-stamp
	cd web && npm run build

web-test: web/node_modules/.ci-stamp
	cd web && npm test

# End-to-end: a real server from this build and the built client in headless Chromium.
e2e: build web
	cd web && KESTRUM_SERVER=$(abspath $(BUILD_DIR))/kestrum-server/kestrum-server npm run e2e

test: build web
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 120
	$(MAKE) --no-print-directory web-test e2e

# Benchmarks with their defaults (a few minutes): figures in bench/results/<date>.json and .txt,
# the latency plot in bench/results/<date>-latency.png. `make test` runs each once, tiny.
BENCH_OUT ?= bench/results
bench: build
	$(BUILD_DIR)/bench/loadgen all --server $(BUILD_DIR)/kestrum-server/kestrum-server --out $(BENCH_OUT)
	$(BUILD_DIR)/bench/net_download --server $(BUILD_DIR)/kestrum-server/kestrum-server
	$(BUILD_DIR)/bench/search_scale --cache $(BUILD_DIR)/bench
	@latest=$$(ls -t $(BENCH_OUT)/*-latency.dat | head -n 1); \
	  if [ -s "$$latest" ] && [ $$(grep -vc '^#' "$$latest") -gt 0 ]; then \
	    gnuplot -e "datafile='$$latest'; outfile='$${latest%.dat}.png'" bench/latency.gp && \
	    echo "plot: $${latest%.dat}.png"; \
	  else echo "no fan-out figures to plot"; fi

# ---- Sanitizers and fuzzing, each build in its own folder ----
# CMAKE_ARGS adds settings to their configure step (a compiler launcher, for example).
ASAN_DIR ?= build-asan
TSAN_DIR ?= build-tsan
FUZZ_DIR ?= build-fuzz
SANITIZER_TYPE ?= RelWithDebInfo

# AddressSanitizer + UBSan over the whole test suite (the headless program the tests start is
# built the same way). Any report fails its test; what system libraries keep until the end of
# the process is listed, each with its reason, in scripts/lsan.supp.
ASAN_ENV = ASAN_OPTIONS=detect_leaks=1:strict_init_order=1:detect_stack_use_after_return=0 \
	LSAN_OPTIONS=suppressions=$(abspath scripts/lsan.supp) \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
test-asan: | deps
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(SANITIZER_TYPE) \
	  -DQUENDRA_SANITIZE=address,undefined $(CMAKE_ARGS)
	cmake --build $(ASAN_DIR) -j $(JOBS)
	cd $(ASAN_DIR) && $(ASAN_ENV) ctest --output-on-failure -j $(JOBS) --timeout 300

# ThreadSanitizer over the test suite (servers on several runtime threads, the blocking pool,
# the scenarios); TSAN_TESTS narrows it to a CTest pattern. Reports from what ThreadSanitizer
# cannot follow are listed, each with its reason, in scripts/tsan.supp. The desktop window's
# and the client's WebDriver tests are left out: GTK and WebKit run threads of their own that
# are not built with ThreadSanitizer.
TSAN_TESTS ?= .
TSAN_EXCLUDE ?= ^(window_test_|client_test_)
TSAN_ENV = TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(abspath scripts/tsan.supp)"
test-tsan: | deps
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(SANITIZER_TYPE) \
	  -DQUENDRA_SANITIZE=thread $(CMAKE_ARGS)
	cmake --build $(TSAN_DIR) -j $(JOBS)
	cd $(TSAN_DIR) && $(TSAN_ENV) ctest --output-on-failure -j $(JOBS) --timeout 300 -R '$(TSAN_TESTS)' \
	  -E '$(TSAN_EXCLUDE)'

# libFuzzer targets (clang). `make fuzz` runs each for FUZZ_SECONDS with FUZZ_WORKERS
# processes; new inputs go to $(FUZZ_DIR)/corpus/<name>, a crashing input to
# $(FUZZ_DIR)/crashes/. Put a crashing input into fuzz/corpus/<name>/ once fixed: the test
# suite replays that folder in every build.
FUZZ_CXX ?= clang++-16
FUZZ_TARGETS ?= frames config http http_read stun ops
FUZZ_SECONDS ?= 180
FUZZ_WORKERS ?= 2
FUZZ_FLAGS ?=
FUZZ_SYMBOLIZER ?= /usr/bin/llvm-symbolizer-16
fuzz-build: | deps
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENDRA_FUZZ=ON \
	  -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) $(CMAKE_ARGS)
	cmake --build $(FUZZ_DIR) -j $(JOBS)

fuzz: fuzz-build
	@set -e; for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_DIR)/corpus/$$t $(FUZZ_DIR)/crashes; \
	  echo "fuzz_$$t: $(FUZZ_SECONDS) s, $(FUZZ_WORKERS) workers"; \
	  ASAN_SYMBOLIZER_PATH=$(FUZZ_SYMBOLIZER) $(FUZZ_DIR)/fuzz/fuzz_$$t -fork=$(FUZZ_WORKERS) -max_total_time=$(FUZZ_SECONDS) \
	    -timeout=20 -dict=fuzz/$$t.dict -artifact_prefix=$(FUZZ_DIR)/crashes/$$t- \
	    $$(cat fuzz/$$t.options 2>/dev/null) $(FUZZ_FLAGS) $(FUZZ_DIR)/corpus/$$t fuzz/corpus/$$t; \
	done

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(TSAN_DIR) $(FUZZ_DIR) web/dist web/node_modules
