# Front door: `make test` and `make demo` work on a fresh Debian machine.
# They install what is missing, configure with CMake, build, and run.

BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

# Debian packages, by what needs them; each target installs its own lists.
# The build and the tools' libraries (make build, make demo); opm serve's
# zlib (gzip), OpenSSL, yaml-cpp and libcrypt (--web-config: TLS, the file,
# bcrypt).
BUILD_DEPS = cmake g++ make pkg-config python3 \
       libboost-dev libboost-regex-dev libboost-date-time-dev libboost-system-dev \
       libcli11-dev nlohmann-json3-dev libncurses-dev help2man libjs-chart.js \
       zlib1g-dev libssl-dev libyaml-cpp-dev libcrypt-dev
# The tests on top (make test): GoogleTest, the Python package's tests and
# pip install, tmux for opm watch's screen, strace, and for opm serve's tests
# Prometheus (promtool and the server), Chromium, curl and openssl (a test
# certificate), ser2net and pyserial (network ports: a real RFC 2217 server
# and a reference client for its wire).
TEST_DEPS = libgtest-dev libgmock-dev \
       python3-pytest python3-setuptools python3-pip python3-numpy python3-matplotlib \
       python3-pandas mypy \
       tmux strace prometheus chromium curl openssl ser2net python3-serial
# The fuzz targets: clang and its fuzzer runtime.
FUZZ_DEPS = clang libclang-rt-14-dev
DEPS = $(BUILD_DEPS) $(TEST_DEPS)

# What `make bench` needs on top: pyserial for Debian's /usr/bin/python3 (the
# client users might write instead), valgrind and strace (the counts).
BENCH_DEPS = python3-serial valgrind strace

SUDO = $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: all deps deps-all deps-wine32 configure build test demo bench test-asan test-tsan fuzz clean \
        windows windows32 windows-sources test-windows test-windows32 dist test-dist docs

all: build

# Installs the packages of PACKAGES that are missing (deps: those of
# make build and make test).
PACKAGES = $(DEPS)
deps:
	@missing=""; \
	for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get update -q && \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $$missing; \
	fi

# Every list at once, for CI, which installs first and then runs the suites
# side by side (they would otherwise race for apt's lock). Wine's 32-bit
# side is apart: deps-wine32 adds an architecture to the machine.
deps-all:
	@$(MAKE) --no-print-directory deps PACKAGES="$(sort $(BUILD_DEPS) $(TEST_DEPS) $(FUZZ_DEPS) $(BENCH_DEPS) $(WINDOWS_DEPS) $(WINE_DEPS) $(DIST_DEPS) $(DOCS_DEPS))"

configure:
	@$(MAKE) --no-print-directory deps PACKAGES="$(BUILD_DEPS) $(TEST_DEPS)"
	cmake -S . -B $(BUILD) -DOPM_BUILD_TESTS=ON $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# A short session against the simulated unit: opm-sim serves in the
# background, its first line of output is the port; the trap stops it by its
# PID however the session ends.
# It installs only the build's packages: without GoogleTest the build
# directory is configured without the tests (make test adds them later).
demo:
	@$(MAKE) --no-print-directory deps PACKAGES="$(BUILD_DEPS)"
	@tests=OFF; dpkg-query -W -f='$${Status}' libgtest-dev 2>/dev/null | grep -q "install ok installed" && tests=ON; \
	cmake -S . -B $(BUILD) -DOPM_BUILD_TESTS=$$tests $(CMAKE_FLAGS) >/dev/null && \
	cmake --build $(BUILD) -j $(JOBS) --target opm_cli opm_sim_tool opm_man_pages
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
	@$(MAKE) --no-print-directory deps PACKAGES="$(BENCH_DEPS)"
	python3 bench/run_bench.py --build $(BUILD)
	python3 bench/multi_unit.py --build $(BUILD)
	python3 bench/many_units.py --build $(BUILD)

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

fuzz:
	@$(MAKE) --no-print-directory deps PACKAGES="$(BUILD_DEPS) $(FUZZ_DEPS)"
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DOPM_FUZZ=ON -DOPM_SANITIZE=address,undefined \
	  -DOPM_BUILD_TESTS=OFF -DOPM_BUILD_BENCH=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target opm_fuzz
	bash fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_TIME)

# The Windows builds, cross-compiled with MinGW-w64 (windows/): 64-bit into
# $(WINDOWS_BUILD)/, 32-bit into $(WINDOWS32_BUILD)/: opm.dll, its import
# library, the headers and opm.exe, also gathered under <build>/opm/.
# Boost.Regex comes from Debian's source package, fetched once (for both)
# under a private apt configuration (windows-sources).
# test-windows and test-windows32 run them under Wine, in a prefix under
# <build>/wine, beside a Linux build of the same programs
# (tests/differential/run.py).
WINDOWS_BUILD ?= build-windows
WINDOWS32_BUILD ?= build-windows32
BOOST_SOURCES ?= $(WINDOWS_BUILD)/boost
# What the cross-builds need: the compilers, and Boost's headers, CLI11 and
# nlohmann-json (header-only there), cmake and python3 for the export check.
WINDOWS_DEPS = cmake make python3 libboost-dev libcli11-dev nlohmann-json3-dev \
       g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix
WINE_DEPS = wine wine64 ser2net

# $(call windows_build,BUILD,TOOLCHAIN,TRIPLET,CMAKE FLAGS)
define windows_build
	cmake -S . -B $(1) -DCMAKE_TOOLCHAIN_FILE=windows/mingw-w64-$(2).cmake \
	  -DOPM_BOOST_REGEX_SOURCES=$(abspath $(BOOST_SOURCES))/regex $(4)
	cmake --build $(1) -j $(JOBS)
	cmake --install $(1) --prefix $(1)/opm >/dev/null
	python3 tests/symbols_test.py $(3)-objdump $(1)/bin/opm.dll
endef

windows-sources:
	@$(MAKE) --no-print-directory deps PACKAGES="$(WINDOWS_DEPS)"
	bash windows/fetch-boost-regex.sh $(BOOST_SOURCES)

windows: windows-sources
	$(call windows_build,$(WINDOWS_BUILD),x86_64,x86_64-w64-mingw32)

windows32: windows-sources
	$(call windows_build,$(WINDOWS32_BUILD),i686,i686-w64-mingw32)

# The Linux side (opm-sim, the Linux probes) of each is built apart, in
# <build>/linux-host, so that it can run beside `make test`.
# $(call windows_test,BUILD,WINE ARCHITECTURE)
define windows_test
	@$(MAKE) --no-print-directory deps PACKAGES="$(BUILD_DEPS)"
	cmake -S . -B $(1)/linux-host -DOPM_BUILD_TESTS=OFF -DOPM_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(1)/linux-host -j $(JOBS) --target opm_sim_tool flat_probe class_probe
	python3 tests/differential/run.py --linux $(1)/linux-host --windows $(1) --wine-arch $(2)
endef

test-windows: windows
	@$(MAKE) --no-print-directory deps PACKAGES="$(WINE_DEPS)"
	$(call windows_test,$(WINDOWS_BUILD),win64)

# Wine's 32-bit side is Debian's wine32 of the i386 architecture: this adds
# i386 to dpkg's architectures (dpkg --add-architecture i386), fetches the
# package lists again and installs wine32:i386 with its i386 libraries.
deps-wine32:
	@dpkg-query -W -f='$${Status}' wine32:i386 2>/dev/null | grep -q "install ok installed" || { \
	  echo "Adding the i386 architecture and installing wine32:i386"; \
	  $(SUDO) dpkg --add-architecture i386 && \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get update -q && \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends wine32:i386; }

test-windows32: windows32
	@$(MAKE) --no-print-directory deps PACKAGES="$(WINE_DEPS)"
	@$(MAKE) --no-print-directory deps-wine32
	$(call windows_test,$(WINDOWS32_BUILD),win32)

# The release files (packaging/dist.py) in dist/: the Windows zips and
# wheels (64- and 32-bit), the Debian packages and the Linux wheel. The zips
# and wheels come from stripped Release builds of their own under
# $(DIST_BUILD)/: Boost.Regex is linked into the wheel's libopm.so, so that
# it needs no Boost, and so is libstdc++ (and what of it the library does not
# use left out, which would need a newer glibc), so that it needs only glibc
# and libgcc_s, whose symbol versions give the wheel's manylinux tag. The
# Debian packages come from debian/ (dpkg-buildpackage, debhelper) in a copy
# of the tree under $(DIST_BUILD)/debian, with Debian's Boost.
# Every time stamp in them is SOURCE_DATE_EPOCH, the time of the last commit
# unless set: the same sources give the same files.
# test-dist checks them (tests/dist/check_dist.py, lintian), then builds
# everything again under $(DIST_BUILD)/again and compares the two, byte for
# byte.
DIST_BUILD ?= build-dist
DIST ?= dist
# dpkg-dev, debhelper and dh-python for the Debian packages, llvm-dlltool
# (llvm) for opm.lib, lintian; clang and lld link a program against opm.lib
# as MSVC would, python3-venv gives the wheel its plain virtual environment
# (test-dist).
DIST_DEPS = dpkg-dev debhelper dh-python lintian llvm clang lld python3-venv
# Taken once, as make starts: a commit during a build changes nothing.
RELEASE_EPOCH := $(or $(SOURCE_DATE_EPOCH),$(shell git log -1 --format=%ct 2>/dev/null || \
                                                   dpkg-parsechangelog -STimestamp))
dist test-dist docs: export SOURCE_DATE_EPOCH = $(RELEASE_EPOCH)

dist: windows-sources
	@$(MAKE) --no-print-directory deps PACKAGES="$(BUILD_DEPS) $(DIST_DEPS)"
	cmake -S . -B $(DIST_BUILD)/wheel -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_SHARED_LINKER_FLAGS="-static-libstdc++ -Wl,--gc-sections" \
	  -DOPM_BOOST_REGEX_SOURCES=$(abspath $(BOOST_SOURCES))/regex -DOPM_BUILD_TESTS=OFF -DOPM_BUILD_BENCH=OFF -DOPM_PYTHON=/usr/bin/python3
	cmake --build $(DIST_BUILD)/wheel -j $(JOBS) --target opm
	$(call windows_build,$(DIST_BUILD)/win64,x86_64,x86_64-w64-mingw32,-DCMAKE_BUILD_TYPE=Release)
	$(call windows_build,$(DIST_BUILD)/win32,i686,i686-w64-mingw32,-DCMAKE_BUILD_TYPE=Release)
	python3 packaging/dist.py --linux $(DIST_BUILD)/wheel --win64 $(DIST_BUILD)/win64 \
	  --win32 $(DIST_BUILD)/win32 --debian $(DIST_BUILD)/debian --jobs $(JOBS) --out $(DIST)

test-dist: dist
	@$(MAKE) --no-print-directory deps PACKAGES="$(WINE_DEPS)"
	python3 tests/dist/check_dist.py --dist $(DIST) --work $(DIST_BUILD)/check
	rm -rf $(DIST_BUILD)/again
	@$(MAKE) --no-print-directory dist DIST_BUILD=$(DIST_BUILD)/again DIST=$(DIST_BUILD)/again/dist
	python3 tests/dist/same_files.py $(DIST) $(DIST_BUILD)/again/dist

# The references (docs/): the C and C++ one from the public headers with
# Doxygen into $(DOCS)/c++/, the Python package's with pydoc into
# $(DOCS)/python/; then docs/check_docs.py checks that they cover the
# headers and the package, and that Doxygen had nothing to warn of.
DOCS ?= build-docs
DOCS_DEPS = doxygen python3

docs:
	@$(MAKE) --no-print-directory deps PACKAGES="$(DOCS_DEPS)"
	rm -rf $(DOCS) && mkdir -p $(DOCS)
	OPM_DOCS=$(abspath $(DOCS)) OPM_VERSION=$$(sed -n 's/^project(opm VERSION \([^ ]*\).*/\1/p' CMakeLists.txt) \
	  doxygen docs/Doxyfile
	python3 docs/python_reference.py $(DOCS)/python
	python3 docs/check_docs.py $(DOCS)
	@echo "The references: $(DOCS)/c++/index.html, $(DOCS)/python/index.html"

clean:
	rm -rf $(BUILD)
