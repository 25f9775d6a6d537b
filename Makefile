# The commands of the README: `make run`, `make test` and `make bench`.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
# One compile of a Beast-heavy file takes up to 1.5 GB: at most one job per 1.5 GB of memory.
JOBS ?= $(shell awk -v n=$$(nproc) '/MemTotal/ {j=int($$2/1572864); if (j<1) j=1; print (j<n?j:n)}' /proc/meminfo)
DATA ?= ./data

.PHONY: all deps configure build web web-test e2e run test bench clean

all: build web

deps:
	@bash scripts/deps.sh

$(BUILD_DIR)/build.ninja: | deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

configure: $(BUILD_DIR)/build.ninja

build: deps configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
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
	@latest=$$(ls -t $(BENCH_OUT)/*-latency.dat | head -n 1); \
	  if [ -s "$$latest" ] && [ $$(grep -vc '^#' "$$latest") -gt 0 ]; then \
	    gnuplot -e "datafile='$$latest'; outfile='$${latest%.dat}.png'" bench/latency.gp && \
	    echo "plot: $${latest%.dat}.png"; \
	  else echo "no fan-out figures to plot"; fi

clean:
	rm -rf $(BUILD_DIR) web/dist web/node_modules
