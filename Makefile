# Thin wrapper over the dependency script, CMake and CTest.
#   make run   installs what is missing, builds oremind and oremind-scan optimised
#              and runs oremind in the console on run/oremind.json (web port 8080)
#   make test  installs what is missing, builds everything with the tests under
#              AddressSanitizer and UndefinedBehaviorSanitizer, runs every test
#              (the fuzz targets of fuzz/ once over their seeds included)
#   make bench builds optimised and measures oremind with a fleet of simulated
#              miners (README, "Benchmarks"); BENCH_ARGS="--miners 10000" etc.
#   make fuzz  builds the fuzz targets with clang and fuzzes each one for
#              FUZZ_TIME seconds (default 60), FUZZ_JOBS at a time
#   make build-monitor  installs Qt 6 when missing and builds the tray monitor
#              oremind-monitor optimised, for a desktop

JOBS ?= $(shell nproc)
# The black-box suites spend most of their time waiting for polls and timers:
# run them side by side with the unit tests even on a small machine.
TEST_JOBS ?= $(shell n=$$(nproc); [ $$n -lt 4 ] && n=4; echo $$n)
RUN_BUILD_DIR ?= build-release
TEST_BUILD_DIR ?= build
RUN_DIR ?= run
BENCH_ARGS ?=
FUZZ_BUILD_DIR ?= build-fuzz
FUZZ_TIME ?= 60
FUZZ_JOBS ?= 1
FUZZ_TARGETS ?=

# The test build talks to a fake remote-management server on loopback.
TEST_CMAKE_FLAGS = -DCMAKE_BUILD_TYPE=Debug -DOREMIND_BUILD_TESTS=ON -DOREMIND_SANITIZE=ON \
	-DOREMIND_BRVMWS_HOST=localhost -DOREMIND_BRVMWS_PORT=18443

# The fuzz targets need clang's libFuzzer: a build of their own.
FUZZ_CMAKE_FLAGS = -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DOREMIND_FUZZ=ON

.PHONY: run test bench fuzz build-run build-test build-bench build-fuzz build-monitor clean

build-run:
	./scripts/install-deps.sh run
	cmake -S . -B $(RUN_BUILD_DIR) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(RUN_BUILD_DIR) -j$(JOBS) --target oremind oremind-scan

run: build-run
	mkdir -p $(RUN_DIR)
	cd $(RUN_DIR) && exec ../$(RUN_BUILD_DIR)/bin/oremind -c oremind.json --www-port 8080

build-monitor:
	./scripts/install-deps.sh monitor
	cmake -S . -B $(RUN_BUILD_DIR) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(RUN_BUILD_DIR) -j$(JOBS) --target oremind-monitor

build-test:
	./scripts/install-deps.sh test
	cmake -S . -B $(TEST_BUILD_DIR) $(TEST_CMAKE_FLAGS)
	cmake --build $(TEST_BUILD_DIR) -j$(JOBS)

build-fuzz:
	./scripts/install-deps.sh test
	cmake -S . -B $(FUZZ_BUILD_DIR) $(FUZZ_CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD_DIR) -j$(JOBS) --target fuzz_targets

test: build-test build-fuzz
	cd $(TEST_BUILD_DIR) && ctest --output-on-failure -j$(TEST_JOBS)
	cd $(FUZZ_BUILD_DIR) && ctest --output-on-failure -j$(TEST_JOBS)

fuzz: build-fuzz
	./fuzz/run.sh $(FUZZ_BUILD_DIR) $(FUZZ_TIME) $(FUZZ_JOBS) $(FUZZ_TARGETS)

build-bench:
	./scripts/install-deps.sh bench
	cmake -S . -B $(RUN_BUILD_DIR) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(RUN_BUILD_DIR) -j$(JOBS) --target oremind oremind-fleet

# In a private network and PID namespace, like the black-box tests.
bench: build-bench
	./tests/e2e/netns_run.sh $(RUN_BUILD_DIR)/bin/oremind-fleet \
		--oremind $(RUN_BUILD_DIR)/bin/oremind $(BENCH_ARGS)

clean:
	rm -rf $(RUN_BUILD_DIR) $(TEST_BUILD_DIR) $(FUZZ_BUILD_DIR)
