# Entry points. Every target first installs what is missing (scripts/install-deps).
#
#   make run     build both images, print the size report, run both in the simulator and write
#                their pin recordings and summaries to build/out/
#   make test    build everything and run every test (ctest)
#   make bench   simulator speed and image size figures (built without sanitizers)
#   make fuzz    libFuzzer targets (clang, installed on demand), each run for FUZZ_TIME seconds
#   make flash-tintelle / make flash-flimmer   program a real board through OpenOCD + ST-Link

ARM  := build/arm
HOST := build/host
BENCH := build/bench
OUT  := build/out
FUZZ := build/fuzz
FUZZ_TIME ?= 60
FUZZ_TARGETS := elf_image vcd_reader audio_reader exception_return gdb_packets
JOBS ?= $(shell nproc)
SIM  := $(HOST)/sim/core/stm32sim

.PHONY: all run run-locked test bench fuzz deps firmware host flash-tintelle flash-flimmer format lint clean

all: firmware host

deps:
	@scripts/install-deps

firmware: deps
	@cmake -S . -B $(ARM) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/arm-none-eabi.cmake >/dev/null
	@cmake --build $(ARM) -j $(JOBS)

host: firmware
	@cmake -S . -B $(HOST) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DFIRMWARE_DIR=$(CURDIR)/$(ARM) >/dev/null
	@cmake --build $(HOST) -j $(JOBS)

# Two runs in one tree take turns (a lock on build/.run.lock): they share the builds and outputs.
run:
	@mkdir -p build
	@flock build/.run.lock $(MAKE) --no-print-directory run-locked

run-locked: host
	@mkdir -p $(OUT)
	@echo "== Tintelle, 600 ms simulated"
	@$(SIM) $(ARM)/Tintelle.elf --time 600ms --vcd $(OUT)/tintelle.vcd \
	    --json $(OUT)/tintelle.json | tee $(OUT)/tintelle.txt
	@$(HOST)/tools/pwm2wav $(OUT)/tintelle.vcd --pin PB0 -o $(OUT)/tintelle.wav
	@echo "== Flimmer, 1 s simulated"
	@$(SIM) $(ARM)/Flimmer.elf --time 1s --vcd $(OUT)/flimmer.vcd \
	    --json $(OUT)/flimmer.json | tee $(OUT)/flimmer.txt

test: host
	@ctest --test-dir $(HOST) --output-on-failure -j $(JOBS)

bench: firmware
	@cmake -S . -B $(BENCH) -G Ninja -DCMAKE_BUILD_TYPE=Release -DHOST_SANITIZE=OFF \
	    -DFIRMWARE_DIR=$(CURDIR)/$(ARM) >/dev/null
	@cmake --build $(BENCH) -j $(JOBS)
	@cat $(ARM)/size.txt
	@for b in $(BENCH)/bench/bench_*; do [ -x "$$b" ] && "$$b" || exit 1; done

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
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

lint: host
	@git ls-files 'Lib/*.cpp' 'sim/*.cpp' 'tools/*.cpp' | xargs clang-tidy -p $(HOST) --quiet
	@cppcheck --quiet --enable=warning,performance,portability --error-exitcode=1 \
	    --inline-suppr --suppress=syntaxError:sim/core/execute.cpp -I Driver Lib sim tools

clean:
	rm -rf build
