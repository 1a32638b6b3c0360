# Developer entry points. `make demo` and `make test` do all the set-up that a
# machine with only R needs.
R ?= R
RSCRIPT ?= Rscript

.PHONY: deps install demo test check

deps:
	$(RSCRIPT) tools/deps.R

install: deps
	$(R) CMD INSTALL --preclean --clean .

demo: install
	$(RSCRIPT) demo/attitude.R

test: install
	$(RSCRIPT) tools/test.R

check: deps
	bash tools/check.sh

.PHONY: valgrind sanitize fuzz bench validate

# Test suite under valgrind memcheck.
valgrind: deps
	bash tools/valgrind.sh

# Test suite against an AddressSanitizer + UBSan build.
sanitize: deps
	bash tools/sanitize.sh

# Crash hunt over the registered routines and the exported functions.
FUZZ_CALLS ?= 20000
fuzz: install
	$(RSCRIPT) tools/fuzz.R --calls $(FUZZ_CALLS)

# Timings against the peers (outside the package build).
bench: install
	$(RSCRIPT) bench/bench.R

# Coverage study of the intervals; VALIDATE_ARGS=--quick for a smoke run.
validate: install
	$(RSCRIPT) validation/coverage.R $(VALIDATE_ARGS)
