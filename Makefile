# Front door: `make test` and `make demo` work on a fresh Debian machine.
# They install what is missing, configure with CMake, build, and run.

BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

# Debian packages the build, the tests and the tools need.
DEPS = cmake g++ make pkg-config python3 \
       libboost-dev libboost-regex-dev libboost-date-time-dev libboost-system-dev \
       libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev nlohmann-json3-dev

# What `make bench` needs on top: pyserial for Debian's /usr/bin/python3 (the
# client users might write instead), valgrind and strace (the counts).
BENCH_DEPS = python3-serial valgrind strace

SUDO = $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: all deps configure build test demo bench clean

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

clean:
	rm -rf $(BUILD)
