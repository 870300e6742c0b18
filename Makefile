# Thin wrappers over CMake and pytest. PYTHON picks the interpreter (default python3.9);
# each interpreter gets its own build directory and virtual environment.
PYTHON ?= python3.9
PYTHON_PATH := $(shell $(PYTHON) -c 'import sys; print(sys.executable)' 2>/dev/null)
PY_TAG := $(shell $(PYTHON) -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null)
ifeq ($(PY_TAG),3.9)
VENV ?= .venv
else
VENV ?= .venv-$(PY_TAG)
endif
BUILD ?= build/$(PY_TAG)
CMAKE := $(VENV)/bin/cmake

.PHONY: all build run test test-all check-python

all: build

check-python:
	@test -n "$(PYTHON_PATH)" || { echo "interpreter '$(PYTHON)' not found" >&2; exit 1; }

$(VENV)/.installed: requirements-dev.txt | check-python
	$(PYTHON_PATH) -m venv $(VENV)
	$(VENV)/bin/python -m pip install --quiet --disable-pip-version-check -r requirements-dev.txt
	touch $@

build: $(VENV)/.installed
	$(CMAKE) -S . -B $(BUILD) -DPython3_EXECUTABLE=$(PYTHON_PATH) >/dev/null
	$(CMAKE) --build $(BUILD) --parallel

run: build
	$(PYTHON_PATH) -m src.preprocessor

test: build
	$(VENV)/bin/python -m mypy.stubtest src.preprocessor.proc_conf
	$(VENV)/bin/python -m pytest -q tests

# The whole suite once per interpreter of .python-version, each with its own build and venv;
# every interpreter runs even after one fails, and the summary names the ones that failed.
PYTHONS ?= $(addprefix python,$(shell cut -d. -f1,2 .python-version))
test-all:
	@failed=; for python in $(PYTHONS); do \
	    $(MAKE) --no-print-directory test PYTHON=$$python || failed="$$failed $$python"; \
	done; test -z "$$failed" || { echo "test-all failed on:$$failed" >&2; exit 1; }
