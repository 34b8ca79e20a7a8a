# The two commands: `make run` and `make test`.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
RELEASE_DIR := build/release
TEST_DIR := build/test
CMAKE_COMMON := -G Ninja -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++

.PHONY: run test deps frontend release test-build test-cpp test-page test-e2e

run: release
	$(RELEASE_DIR)/app/git-stravel

test: deps frontend test-build
	@status=0; \
	$(MAKE) --no-print-directory test-page || status=1; \
	$(MAKE) --no-print-directory test-e2e || status=1; \
	$(MAKE) --no-print-directory test-cpp || status=1; \
	exit $$status

deps:
	@scripts/install-deps.sh

frontend: deps
	cd frontend && npm run build

release: deps frontend
	cmake -S . -B $(RELEASE_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DSTRAVEL_BUILD_TESTS=OFF >/dev/null
	cmake --build $(RELEASE_DIR) -j $(JOBS)

# The tests run on their own tree, built with AddressSanitizer and UndefinedBehaviorSanitizer.
# Each test's limit is a hang guard set where the test is registered (CMakeLists.txt), not here.
# The kill and memory checks among them run the release build's stravel-bench (bench/CMakeLists.txt),
# brought up to date here when the release tree exists (`make test` builds it for the window tests).
test-build:
	cmake -S . -B $(TEST_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DSTRAVEL_SANITIZE=ON \
	  -DSTRAVEL_CHECK_BENCH=$(CURDIR)/$(RELEASE_DIR)/bench/stravel-bench >/dev/null
	cmake --build $(TEST_DIR) -j $(JOBS)

test-cpp:
	@if [ -f $(RELEASE_DIR)/build.ninja ]; then cmake --build $(RELEASE_DIR) -j $(JOBS) --target stravel-bench; fi
	cd $(TEST_DIR) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest -j $(JOBS) --output-on-failure

test-page:
	cd frontend && npx vitest run

# The window runs from the release build (WebKit under the sanitizers is not worth it).
test-e2e: release
	@if [ -x tests/e2e/run.sh ]; then tests/e2e/run.sh $(RELEASE_DIR)/app/git-stravel; else echo "end-to-end: no tests yet"; fi
