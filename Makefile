# The front door. CMakePresets.json and the CMakeLists.txt files do the work.

JOBS ?= $(shell nproc)
FOLDERS = $(wildcard platform src sim tools bench tests)
SOURCES = $(shell find $(FOLDERS) -name '*.cpp' -o -name '*.h')

.PHONY: build test tsan run bench lint format check clean setup build-release build-sanitize build-tsan
.NOTPARALLEL:

build: build-release

# Beside the tests, scripts/cache.qxrun writes data.bin through the write-back cache, cuts the power while lines are
# dirty and reads the data back as back.bin at the next start. Lines not dirty at the cut, none taken back at the
# start, a difference or an error of the script make the run fail.
test: build-release build-sanitize build-tsan check
	ctest --preset release -j $(JOBS)
	ctest --preset sanitize -j $(JOBS)
	ctest --preset tsan -j $(JOBS)
	@rm -rf build/cache-run && mkdir -p build/cache-run
	@head -c 4194304 /dev/urandom > build/cache-run/data.bin
	cd build/cache-run && ../release/qxrun --board sata+cache ../../scripts/cache.qxrun > answers.txt || \
		{ tail -5 answers.txt; exit 1; }
	@grep -q '^ok state=enabled code=0 dirty=[1-9]' build/cache-run/answers.txt || \
		{ echo "No line of the cache was dirty at the cut (build/cache-run/answers.txt)."; exit 1; }
	@grep -q 'load_cache_status: [1-9][0-9]* dirty lines found' build/cache-run/answers.txt || \
		{ echo "The start after the cut took no dirty line back (build/cache-run/answers.txt)."; exit 1; }
	cmp build/cache-run/data.bin build/cache-run/back.bin
	@echo "The 4 MiB written through the write-back cache read back the same after a cut with lines dirty."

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
