# Entry points. Every target first installs what is missing (scripts/install-deps).
#
#   make run     build both images, print the size report, run both in the simulator and write
#                their pin recordings and summaries to build/out/
#   make test    build everything and run every test (ctest)
#   make images / make bin   only the products' images / only build/bin's three commands
#   make bench   simulator speed and image size figures (the optimised build)
#   make fuzz    libFuzzer targets (clang, installed on demand), each run for FUZZ_TIME seconds
#   make flash-tintelle / make flash-flimmer   program a real board through OpenOCD + ST-Link
#
# Builds: build/arm (the images), build/release (optimised, no sanitizers: the commands users run,
# in build/bin, and the benchmarks), build/host (ASan + UBSan: the tests). Each tree is configured
# once; its build re-runs CMake when a CMakeLists.txt changes.

# A pipeline fails when any of its commands fails (the simulator's exit code, not tee's).
SHELL := /bin/bash
.SHELLFLAGS := -o pipefail -c

ARM  := build/arm
HOST := build/host
REL  := build/release
BIN  := build/bin
OUT  := build/out
FUZZ := build/fuzz
FUZZ_TIME ?= 60
FUZZ_TARGETS := elf_image vcd_reader audio_reader exception_return gdb_packets
JOBS ?= $(shell nproc)
SIM  := $(BIN)/stm32sim
COMMANDS := stm32sim son2table pwm2wav
BENCHES := bench_sim bench_flimmer bench_memory

# configure(TREE, OPTIONS): cmake -S . -B TREE OPTIONS, unless the tree is already configured.
configure = [ -f $(1)/build.ninja ] || cmake -S . -B $(1) -G Ninja $(2) >/dev/null

.PHONY: all run run-locked test bench fuzz deps firmware images bin host release flash-tintelle \
	flash-flimmer format lint clean

all: firmware bin host

deps:
	@scripts/install-deps

# The products' images and the size report.
images: deps
	@$(call configure,$(ARM),-DCMAKE_TOOLCHAIN_FILE=cmake/arm-none-eabi.cmake)
	@cmake --build $(ARM) -j $(JOBS) --target size-report

# Every image, the tests' own included.
firmware: deps
	@$(call configure,$(ARM),-DCMAKE_TOOLCHAIN_FILE=cmake/arm-none-eabi.cmake)
	@cmake --build $(ARM) -j $(JOBS)

release: deps
	@$(call configure,$(REL),-DCMAKE_BUILD_TYPE=Release -DHOST_SANITIZE=OFF -DHOST_TESTS=OFF \
	    -DHOST_BIN_DIR=$(CURDIR)/$(BIN) -DFIRMWARE_DIR=$(CURDIR)/$(ARM))

# The commands users run, optimised and without sanitizers: build/bin/stm32sim, son2table, pwm2wav.
bin: release
	@cmake --build $(REL) -j $(JOBS) --target $(COMMANDS)

host: firmware
	@$(call configure,$(HOST),-DCMAKE_BUILD_TYPE=Debug -DFIRMWARE_DIR=$(CURDIR)/$(ARM))
	@cmake --build $(HOST) -j $(JOBS)

# Two runs in one tree take turns (a lock on build/.run.lock): they share the builds and outputs.
run:
	@mkdir -p build
	@flock build/.run.lock $(MAKE) --no-print-directory run-locked

# Tintelle runs as long as its sound table lasts, plus a margin (scripts/sound-time).
run-locked: images bin
	@mkdir -p $(OUT)
	@ms=$$(scripts/sound-time $(ARM)/Tintelle.elf) && \
	    echo "== Tintelle, $$ms ms simulated" && \
	    $(SIM) $(ARM)/Tintelle.elf --time $${ms}ms --vcd $(OUT)/tintelle.vcd \
	        --json $(OUT)/tintelle.json | tee $(OUT)/tintelle.txt
	@$(BIN)/pwm2wav $(OUT)/tintelle.vcd --pin PB0 -o $(OUT)/tintelle.wav
	@echo "== Flimmer, 1 s simulated"
	@$(SIM) $(ARM)/Flimmer.elf --time 1s --vcd $(OUT)/flimmer.vcd \
	    --json $(OUT)/flimmer.json | tee $(OUT)/flimmer.txt

test: host
	@ctest --test-dir $(HOST) --output-on-failure -j $(JOBS)

bench: firmware release
	@cmake --build $(REL) -j $(JOBS) --target $(COMMANDS) $(BENCHES)
	@cat $(ARM)/size.txt
	@for b in $(BENCHES); do $(REL)/bench/$$b || exit 1; done

# Each target runs FUZZ_TIME seconds from its seeds (tests/fuzz/<target>/, and the images for the
# ELF loader); an input that makes it fail is written to tests/fuzz/<target>/, where make test
# replays it from then on.
fuzz: firmware
	@scripts/install-deps fuzz
	@cmake -S fuzz -B $(FUZZ) -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null
	@cmake --build $(FUZZ) -j $(JOBS)
	@mkdir -p $(FUZZ)/corpus/elf_image && cp $(ARM)/*.elf $(ARM)/tests/images/*.elf $(FUZZ)/corpus/elf_image/
	@for t in $(FUZZ_TARGETS); do \
	    mkdir -p $(FUZZ)/corpus/$$t; \
	    echo "== fuzz $$t, $(FUZZ_TIME) s"; \
	    $(FUZZ)/fuzz_$$t -max_total_time=$(FUZZ_TIME) -artifact_prefix=tests/fuzz/$$t/ \
	        $(FUZZ)/corpus/$$t tests/fuzz/$$t 2>$(FUZZ)/$$t.log \
	    || { tail -40 $(FUZZ)/$$t.log; \
	         echo "fuzz: $$t failed; the input is in tests/fuzz/$$t/ (commit it: make test replays it)"; \
	         exit 1; }; \
	    tail -1 $(FUZZ)/$$t.log; \
	done

OPENOCD := openocd -f interface/stlink.cfg -f target/stm32f1x.cfg
flash-tintelle: firmware
	$(OPENOCD) -c "program $(ARM)/Tintelle.elf verify reset exit"
flash-flimmer: firmware
	$(OPENOCD) -c "program $(ARM)/Flimmer.elf verify reset exit"

format:
	@scripts/install-deps lint
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

# clang-tidy (JOBS files at a time, findings only, fails on one) on the host tree's compile
# commands, then cppcheck.
lint: deps
	@scripts/install-deps lint
	@$(call configure,$(HOST),-DCMAKE_BUILD_TYPE=Debug -DFIRMWARE_DIR=$(CURDIR)/$(ARM))
	@scripts/clang-tidy-all $(HOST) $(JOBS) $$(git ls-files 'Lib/*.cpp' 'sim/*.cpp' 'tools/*.cpp' 'bench/*.cpp')
	@cppcheck --quiet --enable=warning,performance,portability --error-exitcode=1 \
	    --inline-suppr --suppress=syntaxError:sim/core/cpu/execute.cpp -I Driver Lib sim tools bench

clean:
	rm -rf build
