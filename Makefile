# The front door. CMakePresets.json and the CMakeLists.txt files do the work.

JOBS ?= $(shell nproc)
FOLDERS = $(wildcard platform src sim tools bench tests)
SOURCES = $(shell find $(FOLDERS) -name '*.cpp' -o -name '*.h')

.PHONY: build test tsan run bench lint format check clean setup build-release build-sanitize build-tsan
.NOTPARALLEL:

build: build-release

test: build-release build-sanitize build-tsan check
	ctest --preset release -j $(JOBS)
	ctest --preset sanitize -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

# What runs on real threads, under ThreadSanitizer (it cannot follow the fibers' switches), alone.
tsan: build-tsan
	ctest --preset tsan -j $(JOBS)

# The demonstration: scripts/demo.qxrun writes data.bin to a RAID 5 volume and reads it back as back.bin after a power
# cut and with a drive pulled, and as rebuilt.bin once the spare has been rebuilt. A difference, or an error of the
# script, makes the run fail.
run: build
	@rm -rf build/run && mkdir -p build/run
	@head -c 4194304 /dev/urandom > build/run/data.bin
	cd build/run && ../release/qxrun ../../scripts/demo.qxrun
	cmp build/run/data.bin build/run/back.bin
	cmp build/run/data.bin build/run/rebuilt.bin
	@echo "The 4 MiB read back through the degraded volume, and again after the rebuild, are the 4 MiB written."

# The cost of the I/O path beside yardsticks of this machine, ending with the table of ratios.
bench: build-release
	build/release/qxbench

lint: setup
	cmake --preset release
	scripts/lint

format: setup
	@clang-format -i $(SOURCES)

check: build-release
	@clang-format --dry-run --Werror $(SOURCES)
	scripts/check-boundaries build/release/qxtav.so

clean:
	rm -rf build

setup:
	@scripts/setup

build-release build-sanitize build-tsan: build-%: setup
	cmake --preset $* --log-level=WARNING
	cmake --build --preset $* -j $(JOBS)
