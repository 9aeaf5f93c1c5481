# The project's commands: `make run` and `make test` install what is missing, build and go.
# Compilers at once: one per core, as many as the memory available holds (scripts/jobs). Tests
# at once: one per core.
JOBS ?= $(shell scripts/jobs)
TEST_JOBS ?= $(shell nproc)
BUILD := build
ASAN_BUILD := build-asan
TSAN_BUILD := build-tsan

# The GoogleTest binaries that run a third time, under ThreadSanitizer: every module's, for each
# starts threads or runs beside them (the drive guard, the copier, the service, the bridge). The
# shell's run after them (SHELL_TSAN_TESTS): its unit tests, and serve mode end to end, where the
# program built with the sanitizer is driven over HTTP and a report ends it with a failure.
TSAN_TESTS := base_test store_test audit_test location_test fsprobe_test copier_test card_test platform_test backup_test
SHELL_TSAN_TESTS := shell_test shell_serve_test
empty :=
space := $(empty) $(empty)

.PHONY: all deps frontend-deps build run serve test test-release test-asan test-tsan lint format tidy package bench clean

all: build

deps:
	@scripts/deps

# The front end's npm packages, exactly as package-lock.json has them (npm ci), when they are
# missing or older than the lock file. The CMake build runs the same step before it builds the
# front end, so a build tree made by hand works too.
frontend-deps: deps
	@cd frontend && if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then \
	  flock .install.lock sh -c 'npm ci --no-audit --no-fund --loglevel=error && touch node_modules/.package-lock.json'; fi

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

$(ASAN_BUILD)/CMakeCache.txt:
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_SANITIZE=address,undefined

$(TSAN_BUILD)/CMakeCache.txt:
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_SANITIZE=thread

build: deps frontend-deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# The window when a display is there; otherwise the program serves its front end on a free
# loopback port and prints the address to open in a browser.
run: build
	./$(BUILD)/quorvel

# Serve mode on a port of your choice: make serve PORT=8080
PORT ?= 0
serve: build
	./$(BUILD)/quorvel --serve 127.0.0.1:$(PORT)

# Every test of the release tree: GoogleTest binaries, the front end's checks, serve mode end to
# end and the window under Xvfb (its screenshot lands in $(BUILD)/artifacts/window.png).
test-release: build
	ctest --test-dir $(BUILD) -j $(TEST_JOBS) --output-on-failure

test-asan: deps frontend-deps $(ASAN_BUILD)/CMakeCache.txt
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) -j $(TEST_JOBS) --output-on-failure

# The threaded code once more under ThreadSanitizer (its options and suppressions come with the
# tree's tests). The shell's tests run after the others, on their own: they start the program and
# its bridge many times, which is slow under the sanitizer beside the other binaries.
test-tsan: deps $(TSAN_BUILD)/CMakeCache.txt
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_TESTS) $(SHELL_TSAN_TESTS)
	ctest --test-dir $(TSAN_BUILD) -j $(TEST_JOBS) --output-on-failure -L '^($(subst $(space),|,$(TSAN_TESTS)))$$'
	ctest --test-dir $(TSAN_BUILD) -j $(TEST_JOBS) --output-on-failure -L '^($(subst $(space),|,$(SHELL_TSAN_TESTS)))$$'

# The style checks first: seconds, and a layout out of line fails before the long builds start.
test: lint test-release test-asan test-tsan

# The layout of the C++ (.clang-format) and of the front end (Prettier), and the front end's rules
# (ESLint): seconds. `make format` applies the layouts.
lint: deps frontend-deps
	@scripts/lint

format: deps frontend-deps
	@scripts/lint --fix

# clang-tidy's checks (.clang-tidy) over every file the release tree compiles: minutes.
tidy: build
	@scripts/tidy $(BUILD)

# The Debian package: $(BUILD)/quorvel_<version>_<arch>.deb, installed with
# sudo apt install ./$(BUILD)/quorvel_<version>_<arch>.deb
package: build
	cd $(BUILD) && cpack -G DEB

# The copy and ingest benchmarks (root: they mount file systems); figures, not tests.
bench: build
	bench/copy.sh
	bench/ingest.sh

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)
