# The two commands of the README: `make run` and `make test`.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
DATA ?= ./data

.PHONY: all deps configure build web web-test e2e run test clean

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

clean:
	rm -rf $(BUILD_DIR) web/dist web/node_modules
