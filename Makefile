# Front door: `make test` and `make demo` work on a fresh Debian machine.
# They install what is missing, configure with CMake, build, and run.

BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

# Debian packages the build, the tests and the tools need.
DEPS = cmake g++ make pkg-config python3 \
       libboost-dev libboost-regex-dev libboost-date-time-dev libboost-system-dev \
       libgtest-dev libgmock-dev libcli11-dev nlohmann-json3-dev \
       clang libclang-rt-14-dev \
       python3-pytest python3-setuptools python3-pip python3-numpy python3-matplotlib \
       python3-pandas mypy \
       libncurses-dev tmux help2man strace
# opm serve: Chart.js built into the binary; Prometheus (promtool and the
# server) and Chromium for its tests.
DEPS += libjs-chart.js prometheus chromium

# What `make bench` needs on top: pyserial for Debian's /usr/bin/python3 (the
# client users might write instead), valgrind and strace (the counts).
BENCH_DEPS = python3-serial valgrind strace

SUDO = $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: all deps configure build test demo bench test-asan test-tsan fuzz clean windows test-windows

all: build

deps:
	@missing=""; \
	for p in $(DEPS); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get update -q && \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $$missing; \
	fi

configure: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# A short session against the simulated unit: opm-sim serves in the
# background, its first line of output is the port; the trap stops it by its
# PID however the session ends.
demo: build
	@tmp=$$(mktemp -d); sim=""; \
	trap 'if [ -n "$$sim" ]; then kill $$sim 2>/dev/null; wait $$sim 2>/dev/null; fi; rm -rf "$$tmp"' EXIT; \
	trap 'exit 130' INT TERM; \
	$(BUILD)/cli/opm-sim --noise 0.03 > "$$tmp/port" 2> "$$tmp/sim.log" & sim=$$!; \
	for i in $$(seq 100); do [ -s "$$tmp/port" ] || ! kill -0 $$sim 2>/dev/null && break; sleep 0.05; done; \
	port=$$(head -n 1 "$$tmp/port"); \
	[ -n "$$port" ] || { echo "opm-sim did not start:"; cat "$$tmp/sim.log"; exit 1; }; \
	echo "\$$ opm info $$port"; \
	$(BUILD)/cli/opm info "$$port" && \
	echo && echo "\$$ opm power $$port --count 10 --interval 0.2" && \
	$(BUILD)/cli/opm power "$$port" --count 10 --interval 0.2

# The benchmark (bench/README.md): a few minutes, then the table.
bench: build
	@$(MAKE) --no-print-directory deps DEPS="$(BENCH_DEPS)"
	python3 bench/run_bench.py --build $(BUILD)
	python3 bench/multi_unit.py --build $(BUILD)

# The sanitizer suites, each in a build directory of its own: the whole
# suite under AddressSanitizer and UndefinedBehaviorSanitizer with leak
# checking, the concurrency tests under ThreadSanitizer. The benchmark runs
# under valgrind and is left out of both.
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan

test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DOPM_SANITIZE=address,undefined -DOPM_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

test-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -DOPM_SANITIZE=thread -DOPM_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target concurrency_tests
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS) -L concurrency

# Every fuzz target (clang, libFuzzer), FUZZ_TIME seconds each, all at once,
# starting from the seeds in fuzz/corpus/<target>/.
FUZZ_BUILD ?= build-fuzz
FUZZ_TIME ?= 30

fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DOPM_FUZZ=ON -DOPM_SANITIZE=address,undefined \
	  -DOPM_BUILD_TESTS=OFF -DOPM_BUILD_BENCH=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target opm_fuzz
	bash fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_TIME)

# The Windows build, cross-compiled with MinGW-w64 into $(WINDOWS_BUILD)/
# (windows/): opm.dll, its import library, the headers and opm.exe, also
# gathered under $(WINDOWS_BUILD)/opm/. Boost.Regex comes from Debian's
# source package, fetched once under a private apt configuration.
# test-windows runs them under Wine, in a prefix under $(WINDOWS_BUILD)/wine,
# beside a Linux build of the same programs (tests/differential/run.py).
WINDOWS_BUILD ?= build-windows
WINDOWS_DEPS = g++-mingw-w64-x86-64-posix
WINE_DEPS = wine wine64

windows: deps
	@$(MAKE) --no-print-directory deps DEPS="$(WINDOWS_DEPS)"
	bash windows/fetch-boost-regex.sh $(WINDOWS_BUILD)/boost
	cmake -S . -B $(WINDOWS_BUILD) -DCMAKE_TOOLCHAIN_FILE=windows/mingw-w64-x86_64.cmake \
	  -DOPM_BOOST_REGEX_SOURCES=$(abspath $(WINDOWS_BUILD))/boost/regex
	cmake --build $(WINDOWS_BUILD) -j $(JOBS)
	cmake --install $(WINDOWS_BUILD) --prefix $(WINDOWS_BUILD)/opm >/dev/null
	python3 tests/symbols_test.py x86_64-w64-mingw32-objdump $(WINDOWS_BUILD)/bin/opm.dll

# Its Linux side (opm-sim, the Linux probes) is built apart, in
# $(WINDOWS_BUILD)/linux-host, so that it can run beside `make test`.
test-windows: windows
	@$(MAKE) --no-print-directory deps DEPS="$(WINE_DEPS)"
	cmake -S . -B $(WINDOWS_BUILD)/linux-host -DOPM_BUILD_TESTS=OFF -DOPM_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(WINDOWS_BUILD)/linux-host -j $(JOBS) --target opm_sim_tool flat_probe class_probe
	python3 tests/differential/run.py --linux $(WINDOWS_BUILD)/linux-host --windows $(WINDOWS_BUILD)

clean:
	rm -rf $(BUILD)
