# The front door. CMakePresets.json and the CMakeLists.txt files do the work.

JOBS ?= $(shell nproc)
FOLDERS = $(wildcard platform src sim tools bench tests)
SOURCES = $(shell find $(FOLDERS) -name '*.cpp' -o -name '*.h')

.PHONY: build test run bench lint format check clean setup build-release build-sanitize
.NOTPARALLEL:

build: build-release

test: build-release build-sanitize check
	ctest --preset release -j $(JOBS)
	ctest --preset sanitize -j $(JOBS)

run: build
	@echo "Built build/release/qxtav.so. There is no demonstration to run yet."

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

build-release build-sanitize: build-%: setup
	cmake --preset $* --log-level=WARNING
	cmake --build --preset $* -j $(JOBS)
