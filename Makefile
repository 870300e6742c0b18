# Thin wrappers over CMake and pytest. PYTHON picks the interpreter (default python3.9);
# each interpreter gets its own build directory and virtual environment.
PYTHON ?= python3.9
PYTHON_PATH := $(shell $(PYTHON) -c 'import sys; print(sys.executable)' 2>/dev/null)
PY_TAG := $(shell $(PYTHON) -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null)
# The range pyproject.toml's requires-python gives; no upper bound, since an interpreter the fast
# paths were not written for gets the plain build by itself.
PY_SUPPORTED := $(shell $(PYTHON) -c 'import sys; print(int(sys.version_info >= (3, 9)))' 2>/dev/null)
# Refused before anything is made, in one line; help and clean need no interpreter.
ifeq ($(PY_SUPPORTED),0)
ifneq ($(filter-out help clean,$(or $(MAKECMDGOALS),all)),)
$(error $(PYTHON) is CPython $(PY_TAG); proc_conf needs CPython 3.9 or later (3.9 to 3.13 tested))
endif
endif
ifeq ($(PY_TAG),3.9)
VENV ?= .venv
else
VENV ?= .venv-$(PY_TAG)
endif
CMAKE := $(VENV)/bin/cmake
EXT_SUFFIX := $(shell $(PYTHON) -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))' 2>/dev/null)

# PLAIN=1: the same module without fast paths, on the public C API only, in a build directory of
# its own; its extension stays there (the tests take it through PROC_CONF_EXTENSION) so that it
# never replaces the fast one built in place.
ifeq ($(PLAIN),1)
BUILD ?= build/$(PY_TAG)-plain
PLAIN_EXTENSION := $(abspath $(BUILD))/ext/proc_conf$(EXT_SUFFIX)
BUILD_OPTIONS := -DPROC_CONF_PLAIN=ON -DPROC_CONF_OUTPUT_DIR=$(abspath $(BUILD))/ext
TEST_ENV := PROC_CONF_EXTENSION=$(PLAIN_EXTENSION)
else
BUILD ?= build/$(PY_TAG)
BUILD_OPTIONS :=
TEST_ENV :=
endif
# LTO=0: no link-time optimisation, to see what the split into units costs (`make bench-instructions
# LTO=0` builds in place like any other build; rebuild without it afterwards).
ifeq ($(LTO),0)
BUILD_OPTIONS += -DPROC_CONF_LTO=OFF
else
BUILD_OPTIONS += -DPROC_CONF_LTO=ON
endif

.PHONY: all build run test test-all check-python help clean

all: build

help:
	@echo "make [target] [PYTHON=python3.X] [PLAIN=1]   CPython 3.9 or later; a bare make builds"
	@echo "  help                  this list"
	@echo "  build                 the extension in place (src/preprocessor/), in .venv's build tools"
	@echo "  run                   build, then print every setting of the shipped configuration"
	@echo "  test                  build, then the whole suite and stubtest (PLAIN=1: the plain build)"
	@echo "  test-all              the suite on every interpreter of .python-version"
	@echo "  lint                  clang-format, ruff and the readers' generated files, checking only"
	@echo "  format                clang-format in place"
	@echo "  dist                  the release archive in dist/ (CONFIG=site.cfg ships that file)"
	@echo "  dist-name             the path of the archive make dist writes with the same options"
	@echo "  wheel                 a manylinux wheel for PYTHON in wheelhouse/"
	@echo "  wheels                a wheel for every interpreter of .python-version"
	@echo "  spark-env             Java and the Spark venv of PYTHON with the pinned pyspark"
	@echo "  spark-home            the path of that venv's Spark, the SPARK_HOME of the docs' blocks"
	@echo "  test-spark            real Spark jobs on a local cluster, and the docs' Spark blocks"
	@echo "  test-docs             every other sh block of README.md and docs/ in fresh clones"
	@echo "  test-latest           the suite, the differential and hostile lanes, the debug builds of 3.13.x to 3.15"
	@echo "  bench-latest          make bench, bench-rows and bench-instructions on the latest releases"
	@echo "  wheels-latest         the cp314 and cp315 wheels, built and checked in the latest root"
	@echo "  hostile-latest        the hostile lane alone on the latest releases (HOSTILE_ variables pass in)"
	@echo "  test-asan             the suite on an AddressSanitizer and UBSan build"
	@echo "  test-valgrind         every function under valgrind's memcheck"
	@echo "  fuzz                  the property tests with twenty times the examples"
	@echo "  test-differential     the fast and the plain build through the same generated cases"
	@echo "  test-differential-all the differential lane on every interpreter of .python-version"
	@echo "  test-hostile          hostile programs under the fast and the plain build, compared"
	@echo "  test-hostile-all      the hostile lane on every interpreter of .python-version"
	@echo "  bench                 times the readers against the peer, get and both anchors"
	@echo "  bench-rows            times a transform that calls readers on every row"
	@echo "  bench-instructions    the benchmark counted in instructions under valgrind"
	@echo "  bench-spark           times a Spark UDF job on a local cluster, native against the peer"
	@echo "  clean                 removes what the targets made, by name (below), and nothing else"
	@echo "clean removes build/, src/preprocessor/proc_conf.*.so, dist/proc_conf-*.tar.gz,"
	@echo "wheelhouse/proc_conf-*.whl and each .venv*/ that holds make's .installed mark (the Spark"
	@echo "lane's work lies in its venv). It keeps site.cfg and every other file you wrote, a venv of"
	@echo "your own, other files in dist/ and wheelhouse/, and the caches: pip's, .pytest_cache/,"
	@echo ".mypy_cache/, .hypothesis/, __pycache__/ and .cache/ (the latest releases' root)."
	@echo "The bench targets fail on a target missed that no known limit explains (docs/performance.md)."

# What the targets make, by name, and nothing a user wrote: a venv goes only with the mark its
# rule leaves, dist/ and wheelhouse/ lose only the archives and wheels (and then go if empty).
# The Spark lane's work directories lie in its venv.
clean:
	rm -rf build
	rm -f src/preprocessor/proc_conf.*.so
	rm -f dist/proc_conf-*.tar.gz dist/proc_conf-*.tar.gz.partial wheelhouse/proc_conf-*.whl
	for directory in dist wheelhouse; do \
	    if [ -d $$directory ]; then rmdir $$directory 2>/dev/null || true; fi; \
	done
	for venv in .venv .venv-*; do \
	    if [ -f $$venv/.installed ]; then rm -rf $$venv; fi; \
	done

check-python:
	@test -n "$(PYTHON_PATH)" || { echo "interpreter '$(PYTHON)' not found" >&2; exit 1; }

# The venv in two steps: what building needs (.installed, all that `make run` installs), then the
# test tools (.installed-test) for the targets that run them. Each step says what it installs
# before pip, which is quiet and takes up to a minute.
PIP_INSTALL = $(VENV)/bin/python -m pip install --quiet --disable-pip-version-check

$(VENV)/.installed: requirements-build.txt | check-python
	@echo "$(VENV): creating it for $(PYTHON_PATH)"
	@$(PYTHON_PATH) -m venv $(VENV)
	@echo "$(VENV): installing the build tools of requirements-build.txt"
	@$(PIP_INSTALL) -r requirements-build.txt
	@touch $@

$(VENV)/.installed-test: requirements-dev.txt requirements-build.txt $(VENV)/.installed
	@echo "$(VENV): installing the test tools of requirements-dev.txt"
	@$(PIP_INSTALL) -r requirements-dev.txt
	@touch $@

test test-asan fuzz lint format: $(VENV)/.installed-test

build: $(VENV)/.installed
	$(CMAKE) -S . -B $(BUILD) -G "Unix Makefiles" -DPython3_EXECUTABLE=$(PYTHON_PATH) \
	    -DPROC_CONF_WERROR=ON $(BUILD_OPTIONS) | grep '^-- proc_conf:' || true
	$(CMAKE) --build $(BUILD) --parallel -- --no-print-directory

run: build
	$(PYTHON_PATH) -m src.preprocessor

# The stub describes the interface both builds share; stubtest checks it against the one in place.
test: build
	$(if $(TEST_ENV),,$(VENV)/bin/python -m mypy.stubtest src.preprocessor.proc_conf)
	$(TEST_ENV) PROC_CONF_BUILD=$(abspath $(BUILD)) $(VENV)/bin/python -m pytest -q tests

# `make $(1)` once per interpreter of .python-version; the summary names those that failed.
define each_python
	@failed=; for python in $(PYTHONS); do \
	    $(MAKE) --no-print-directory $(1) PYTHON=$$python || failed="$$failed $$python"; \
	done; test -z "$$failed" || { echo "$@ failed on:$$failed" >&2; exit 1; }
endef

# The whole suite once per interpreter of .python-version, each with its own build and venv;
# every interpreter runs even after one fails, and the summary names the ones that failed.
PYTHONS ?= $(addprefix python,$(shell cut -d. -f1,2 .python-version))
test-all:
	$(call each_python,test)

# ---- Style ------------------------------------------------------------------------------------
.PHONY: lint format

# The C and C++ files that .clang-format holds, but for the table tools/stock_digests.py makes.
FORMATTED = $(filter-out src/preprocessor/fast/stock_digests.hpp,$(wildcard \
    src/preprocessor/*.cpp src/preprocessor/*.hpp src/preprocessor/fast/*.cpp \
    src/preprocessor/fast/*.hpp src/preprocessor/fast/*.c tests/native/*.c))

# Checks the style of the C and C++ files (.clang-format) and the Python files ([tool.ruff]), and
# that every file made from the readers' records is current.
lint:
	$(VENV)/bin/clang-format --dry-run --Werror $(FORMATTED)
	$(VENV)/bin/ruff check
	$(VENV)/bin/python tools/readers.py --check

# Formats the C and C++ files in place.
format:
	$(VENV)/bin/clang-format -i $(FORMATTED)

# ---- The latest releases ----------------------------------------------------------------------
# The latest CPython releases from 3.13 on, from a Debian unstable root that tools/latest.sh lays
# out once under .cache/latest (debootstrap, installed here when missing): per interpreter the
# whole suite on both builds, the differential lane (LATEST_DIFF_CASES cases), the hostile lane
# and the suite on the debug interpreter. bench-latest runs make bench, bench-rows and
# bench-instructions there, hostile-latest the hostile lane alone (a long search, with the HOSTILE_
# variables), wheels-latest builds and checks the wheels of the interpreters .python-version lacks
# into wheelhouse/.
.PHONY: test-latest bench-latest wheels-latest hostile-latest
test-latest:
	bash tools/latest.sh test
bench-latest:
	bash tools/latest.sh bench
wheels-latest:
	bash tools/latest.sh wheels
hostile-latest:
	bash tools/latest.sh hostile

# ---- Memory lanes -----------------------------------------------------------------------------
.PHONY: test-asan test-valgrind have-valgrind

have-valgrind:
	command -v valgrind >/dev/null || (apt-get -o DPkg::Lock::Timeout=600 update && \
	    apt-get -o DPkg::Lock::Timeout=600 install -y valgrind)

# The extension built with AddressSanitizer and UBSan in a directory of its own, and the whole
# suite run against it. The runtime is preloaded because the interpreter itself is not
# instrumented; every interpreter the tests start inherits it. Reports go to files and are judged
# after the run (tests/sanitizer/check_reports.py), so that one from a subprocess fails the lane
# even where a test expects that process to fail. Errors abort at once; leaks leave the exit
# status alone and are judged from their reports. UBSan beside ASan ignores log_path and writes
# to stderr, which pytest leaves uncaptured here so that the text survives the abort.
# For whole allocation stacks through the interpreter add fast_unwind_on_malloc=0 (ten times
# slower). CPython 3.12 and later leak their own interned texts at exit, so leaks are looked for
# on 3.9 to 3.11 only; every other report counts on every interpreter.
SAN_CXX ?= g++
SAN_CC ?= gcc
SAN_BUILD ?= build/asan/$(PY_TAG)
SAN_FLAGS := -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
SAN_REPORTS := $(abspath $(SAN_BUILD))/reports
SAN_LEAKS := $(if $(filter 3.9 3.10 3.11,$(PY_TAG)),1,0)
test-asan: $(VENV)/.installed
	$(CMAKE) -S . -B $(SAN_BUILD) -DPython3_EXECUTABLE=$(PYTHON_PATH) -DPROC_CONF_WERROR=ON \
	    -DCMAKE_CXX_COMPILER=$(SAN_CXX) -DCMAKE_C_COMPILER=$(SAN_CC) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DPROC_CONF_EXTRA_FLAGS="$(SAN_FLAGS)" -DPROC_CONF_OUTPUT_DIR=$(abspath $(SAN_BUILD))/ext >/dev/null
	$(CMAKE) --build $(SAN_BUILD) --parallel
	rm -rf $(SAN_REPORTS) && mkdir -p $(SAN_REPORTS)
	status=0; \
	LD_PRELOAD=$$($(SAN_CXX) -print-file-name=libasan.so) PYTHONMALLOC=malloc \
	ASAN_OPTIONS=detect_leaks=$(SAN_LEAKS):exitcode=0:abort_on_error=1:log_path=$(SAN_REPORTS)/asan \
	UBSAN_OPTIONS=print_stacktrace=1:abort_on_error=1 \
	PROC_CONF_EXTENSION=$(abspath $(SAN_BUILD))/ext/proc_conf$(EXT_SUFFIX) PROC_CONF_BUILD=$(abspath $(SAN_BUILD)) \
	    $(VENV)/bin/python -m pytest -q --capture=sys tests || status=$$?; \
	$(VENV)/bin/python tests/sanitizer/check_reports.py $(SAN_REPORTS) || status=1; \
	exit $$status

# One pass over every function and its failure paths under memcheck: any error or definite leak
# fails it.
test-valgrind: build have-valgrind
	PYTHONMALLOC=malloc valgrind --tool=memcheck --error-exitcode=1 --leak-check=full \
	    --errors-for-leak-kinds=definite --show-leak-kinds=definite \
	    --suppressions=tests/sanitizer/valgrind.supp $(PYTHON_PATH) tests/lanes/valgrind_pass.py

# ---- Fuzzing ----------------------------------------------------------------------------------
.PHONY: fuzz

# The property tests with the long example budget, twenty times the one that `make test` gives:
# the readers against the parser they read, and against its changes between calls.
fuzz: build
	HYPOTHESIS_PROFILE=fuzz $(VENV)/bin/python -m pytest -q tests/test_properties.py \
	    tests/fast/test_stock_parser.py

# ---- Wheels -----------------------------------------------------------------------------------
.PHONY: wheels wheel

# wheelhouse/: one wheel per interpreter of .python-version, built offline on the build venv of
# each, repaired and tagged manylinux by the pinned auditwheel (requirements-wheels.txt, in a venv
# of its own on a 3.10 or later interpreter, as auditwheel needs) and then installed into a fresh
# venv and checked from outside the repository (tools/wheels.py). `make wheel` does it for PYTHON.
WHEELHOUSE ?= wheelhouse
WHEEL_TOOLS ?= .venv-wheels
WHEEL_TOOLS_PYTHON ?= python3.13

$(WHEEL_TOOLS)/.installed: requirements-wheels.txt
	@echo "$(WHEEL_TOOLS): creating it for $(WHEEL_TOOLS_PYTHON)"
	@$(WHEEL_TOOLS_PYTHON) -m venv $(WHEEL_TOOLS)
	@echo "$(WHEEL_TOOLS): installing the repair tools of requirements-wheels.txt"
	@$(WHEEL_TOOLS)/bin/python -m pip install --quiet --disable-pip-version-check \
	    -r requirements-wheels.txt
	@touch $@

wheel: $(VENV)/.installed $(WHEEL_TOOLS)/.installed
	@$(WHEEL_TOOLS)/bin/python tools/wheels.py --python $(VENV)/bin/python \
	    --wheelhouse $(WHEELHOUSE)

wheels:
	$(call each_python,wheel)

# ---- Benchmark --------------------------------------------------------------------------------
.PHONY: bench bench-rows bench-instructions

# Times the readers against the pure-Python peer in bench/peer.py, get and the two anchors (the
# live read through the global, the bare read with the sections at hand); not a test, not run in
# CI. Each bench target ends with one verdict per target of bench/targets.py and fails only on a
# miss that none of its known limits explains.
bench: build
	$(VENV)/bin/python bench/run.py

# A plain-Python transform calling readers on every row: native, peer and values cached in locals.
# ROWS=n sets the rows per pass.
bench-rows: build
	$(VENV)/bin/python bench/rows.py $(if $(ROWS),--rows $(ROWS))

# The same comparison counted in instructions under valgrind, which repeat from run to run where
# times on a shared machine do not, both anchors and the timing loop included; the import is
# counted too.
bench-instructions: build have-valgrind
	$(VENV)/bin/python bench/instructions.py

# ---- Release archive --------------------------------------------------------------------------
.PHONY: dist

# dist/proc_conf-<version>-<python tag>-<platform>.tar.gz: the installation tree for PYTHON.
# CONFIG=path/to/site.cfg ships that file in place of the sample, once the checker passes it; the
# name then ends in -site-<the file's short SHA-256>, or in -NAME with NAME=. DIST_DIR= writes
# elsewhere.
DIST_DIR ?= dist
dist: build
	$(VENV)/bin/python tools/dist.py $(if $(CONFIG),--config $(CONFIG)) $(if $(NAME),--name $(NAME)) \
	    --output $(DIST_DIR)

# The path of the archive that `make dist` writes with the same options, so that a block of the
# docs names the interpreter once: `tar -xzf "$$(make -s dist-name PYTHON=...)"`.
.PHONY: dist-name
dist-name: $(VENV)/.installed
	@name=$$($(VENV)/bin/python tools/dist.py --print-name $(if $(CONFIG),--config $(CONFIG)) \
	    $(if $(NAME),--name $(NAME))) && echo $(DIST_DIR)/$$name

# ---- The two builds compared ------------------------------------------------------------------
# The lanes below compare the fast build with the plain one, the reference. Each lane's two
# variables name the extensions; one given names another extension, which is then not built.
# Where each build puts its extension by default (PLAIN_EXTENSION above is the one of this run):
FAST_EXT := src/preprocessor/proc_conf$(EXT_SUFFIX)
PLAIN_EXT := build/$(PY_TAG)-plain/ext/proc_conf$(EXT_SUFFIX)
define build_both
	$(if $(filter file,$(origin $(1))),$(MAKE) --no-print-directory build PLAIN=)
	$(if $(filter file,$(origin $(2))),$(MAKE) --no-print-directory build PLAIN=1)
endef

# ---- Differential lane ------------------------------------------------------------------------
.PHONY: test-differential test-differential-all

# The fast build and the plain one driven through the same generated cases, each in fresh
# interpreters of its own, and every outcome compared (tests/differential/driver.py). Both are
# built first; DIFF_FAST or DIFF_PLAIN given names another extension in its place, which is then
# not built. DIFF_CASES and DIFF_SEED choose the cases.
DIFF_CASES ?= 2000
DIFF_SEED ?= 0
DIFF_FAST ?= $(FAST_EXT)
DIFF_PLAIN ?= $(PLAIN_EXT)

test-differential: $(VENV)/.installed-test
	$(call build_both,DIFF_FAST,DIFF_PLAIN)
	DIFFERENTIAL_REQUIRED=1 DIFFERENTIAL_FAST=$(abspath $(DIFF_FAST)) \
	DIFFERENTIAL_PLAIN=$(abspath $(DIFF_PLAIN)) DIFFERENTIAL_CASES=$(DIFF_CASES) \
	DIFFERENTIAL_SEED=$(DIFF_SEED) $(VENV)/bin/python -m pytest -q tests/differential

# The lane once per interpreter of .python-version; the summary names those that failed.
test-differential-all:
	$(call each_python,test-differential)

# ---- Hostile lane -----------------------------------------------------------------------------
.PHONY: test-hostile test-hostile-all

# Programs that run code wherever a read can reach (tests/hostile/), each under the fast build and
# the plain one in processes of their own; a difference or a crash is shrunk and printed as a
# standalone script. The shrunk programs kept as rows (tests/hostile/test_regressions.py) run
# first. HOSTILE_PROGRAMS and HOSTILE_SEED choose the programs; HOSTILE_SECONDS=n searches for n
# seconds instead, from program 0 on. HOSTILE_FAST or HOSTILE_PLAIN given names another extension,
# which is then not built.
HOSTILE_PROGRAMS ?= 400
HOSTILE_SEED ?= 0
HOSTILE_JOBS ?= 2
HOSTILE_SHRINK ?= 16
HOSTILE_FAST ?= $(FAST_EXT)
HOSTILE_PLAIN ?= $(PLAIN_EXT)

test-hostile: $(VENV)/.installed-test
	$(call build_both,HOSTILE_FAST,HOSTILE_PLAIN)
	status=0; \
	HOSTILE_REQUIRED=1 HOSTILE_PLAIN=$(abspath $(HOSTILE_PLAIN)) \
	PROC_CONF_EXTENSION=$(abspath $(HOSTILE_FAST)) \
	    $(VENV)/bin/python -m pytest -q tests/hostile || status=1; \
	$(VENV)/bin/python tests/hostile/runner.py --fast $(HOSTILE_FAST) --plain $(HOSTILE_PLAIN) \
	    --seed $(HOSTILE_SEED) --programs $(HOSTILE_PROGRAMS) --jobs $(HOSTILE_JOBS) \
	    --shrink $(HOSTILE_SHRINK) $(if $(HOSTILE_SECONDS),--seconds $(HOSTILE_SECONDS)) || status=1; \
	exit $$status

# The lane once per interpreter of .python-version; the summary names those that failed.
test-hostile-all:
	$(call each_python,test-hostile)

# ---- Spark lane -------------------------------------------------------------------------------
.PHONY: test-spark spark-env have-java

SPARK_VENV ?= $(VENV)-spark
# pyspark 4.0 is the last release for CPython 3.9; 3.11 and later get today's, which needs 3.11.
ifeq ($(PY_TAG),3.9)
SPARK_REQUIREMENTS ?= requirements-spark.txt
else
SPARK_REQUIREMENTS ?= requirements-spark-4.3.txt
endif
# Bounds the whole lane (executors that can never be granted are waited for forever); SIGINT
# lets pytest show where the job hung and stop the session. Each job has a bound of its own.
SPARK_TIMEOUT ?= 1200
# The lane's own archive and scratch space, so that it never touches what a user built in dist/.
SPARK_LANE ?= build/spark-lane/$(PY_TAG)

have-java:
	command -v java >/dev/null || (apt-get -o DPkg::Lock::Timeout=600 update && \
	    apt-get -o DPkg::Lock::Timeout=600 install -y openjdk-17-jre-headless)

$(SPARK_VENV)/.installed: $(SPARK_REQUIREMENTS) requirements-dev.txt | check-python
	$(PYTHON_PATH) -m venv $(SPARK_VENV)
	@echo "$(SPARK_VENV): installing $(SPARK_REQUIREMENTS) (pyspark is some 400 MB)"
	$(SPARK_VENV)/bin/python -m pip install --quiet --disable-pip-version-check --use-pep517 \
	    -r $(SPARK_REQUIREMENTS)
	touch $@

# Java and the lane's venv with the pinned pyspark, whose spark-submit the README's blocks use.
spark-env: have-java $(SPARK_VENV)/.installed

# The lane's Spark installation is its pyspark package; the workers of the local cluster keep
# their executors' directories under its work/, removed after the job whatever its outcome, and
# before it too: executors of a job cut off by the timeout may still be writing when it ends.
SPARK_HOME_DIR = $(abspath $(SPARK_VENV))/lib/python$(PY_TAG)/site-packages/pyspark

# That Spark installation for PYTHON, which the docs' one-machine blocks name as SPARK_HOME.
.PHONY: spark-home
spark-home:
	@echo $(SPARK_HOME_DIR)

# Jobs on a local cluster of two executor JVMs that ship the archive to them: the executors run
# the interpreter itself, with nothing installed (tests/test_spark_cluster.py), and the Spark
# blocks of README.md and docs/ run as written in fresh copies of the checkout, alone and then
# with every other block in order (tests/test_doc_blocks.py).
test-spark: build spark-env
	rm -rf $(SPARK_LANE) && mkdir -p $(SPARK_LANE)
	$(VENV)/bin/python tools/dist.py --output $(SPARK_LANE)/dist
	rm -rf $(SPARK_HOME_DIR)/work; status=0; \
	SPARK_HOME=$(SPARK_HOME_DIR) SPARK_LOCAL_IP=127.0.0.1 PYSPARK_PYTHON=$(PYTHON_PATH) \
	PROC_CONF_DIST=$(abspath $(SPARK_LANE))/dist/$$($(VENV)/bin/python tools/dist.py --print-name) \
	PROC_CONF_SPARK_VENV=$(abspath $(SPARK_VENV)) PROC_CONF_VENV=$(abspath $(VENV)) \
	    timeout --signal=INT --kill-after=30 $(SPARK_TIMEOUT) \
	    $(SPARK_VENV)/bin/python -m pytest -q -s tests/test_spark_cluster.py \
	    tests/test_doc_blocks.py || status=$$?; \
	rm -rf $(SPARK_HOME_DIR)/work; exit $$status

# ---- Spark benchmark ----------------------------------------------------------------------------
.PHONY: bench-spark

# A job whose Python UDF calls readers on every row, on the lane's local cluster with the archive
# shipped as there (bench/spark_udf.py): native, peer, cached values and a UDF that reads nothing,
# whose job is Spark's own cost. ROWS=n sets the rows per job. Bounded like the lane; its archive,
# its scratch space (Spark's local directories too) and the workers' directories go however it
# ends.
SPARK_BENCH ?= build/spark-bench/$(PY_TAG)
SPARK_BENCH_TIMEOUT ?= 1200
bench-spark: build spark-env
	rm -rf $(SPARK_BENCH) && mkdir -p $(SPARK_BENCH)
	$(VENV)/bin/python tools/dist.py --output $(SPARK_BENCH)/dist
	rm -rf $(SPARK_HOME_DIR)/work; status=0; \
	SPARK_HOME=$(SPARK_HOME_DIR) SPARK_LOCAL_IP=127.0.0.1 PYSPARK_PYTHON=$(PYTHON_PATH) \
	SPARK_LOCAL_DIRS=$(abspath $(SPARK_BENCH))/local \
	    timeout --signal=INT --kill-after=30 $(SPARK_BENCH_TIMEOUT) \
	    $(SPARK_VENV)/bin/python bench/spark_udf.py --scratch $(abspath $(SPARK_BENCH)) \
	    --archive $(abspath $(SPARK_BENCH))/dist/$$($(VENV)/bin/python tools/dist.py --print-name) \
	    $(if $(ROWS),--rows $(ROWS)) || status=$$?; \
	rm -rf $(SPARK_HOME_DIR)/work $(SPARK_BENCH); rmdir $(dir $(SPARK_BENCH)) 2>/dev/null; \
	exit $$status

# ---- Documentation lane -----------------------------------------------------------------------
.PHONY: test-docs

# Every sh block of README.md and docs/ that needs no Spark, as a user pastes it, in fresh copies
# of the checkout that link this venv in (tests/test_doc_blocks.py); the Spark lane runs the rest.
test-docs: $(VENV)/.installed-test
	PROC_CONF_DOCS_LANE=1 PROC_CONF_VENV=$(abspath $(VENV)) \
	    $(VENV)/bin/python -m pytest -q tests/test_doc_blocks.py
