# Developer entry points. `make demo` and `make test` do all the set-up that a
# machine with only R needs: `make demo` installs what kovrin and its
# vignette need, `make test` adds what the tests need. Packages go to R's
# first library (the first folder of R_LIBS when that is set). Each step
# prints one line; compiler output goes to the logs in .make/, and a step
# that fails prints its log.
R ?= R
RSCRIPT ?= Rscript
OUT := .make

# Which packages `deps` installs: demo (Imports, LinkingTo, VignetteBuilder)
# or test (those and the Suggests). Set per target below; make passes a
# target's value on to what it depends on.
DEPS ?= demo
test check valgrind sanitize fuzz bench validate figures: DEPS = test

# $(call step,TEXT,LOG,COMMAND): prints TEXT, runs COMMAND with its output in
# LOG, and prints LOG if COMMAND fails.
step = printf '%s\n' "$(1)"; ( $(3) ) >$(2) 2>&1 || \
  { cat $(2); printf 'failed: %s (log: %s)\n' "$(1)" "$(2)"; exit 1; }

.PHONY: deps install demo test check figures

deps:
	@$(RSCRIPT) tools/deps.R $(DEPS) --log $(OUT)/deps.log

# The package is built into a tarball first, so that the vignette is built
# and installed with it: an install from the source folder has no vignette.
install: deps
	@mkdir -p $(OUT) && rm -f $(OUT)/kovrin_*.tar.gz
	@$(call step,build: R CMD build (compiles kovrin and builds the vignette),$(OUT)/build.log,cd $(OUT) && MAKEFLAGS=-j2 $(R) CMD build --no-manual ..)
	@$(call step,install: R CMD INSTALL $$(cd $(OUT) && ls kovrin_*.tar.gz),$(OUT)/install.log,MAKEFLAGS=-j2 $(R) CMD INSTALL $(OUT)/kovrin_*.tar.gz)

demo: install
	@printf '%s\n\n' "demo: Rscript demo/attitude.R"
	@$(RSCRIPT) demo/attitude.R

test: install
	@printf '%s\n' "test: Rscript tools/test.R"
	@$(RSCRIPT) tools/test.R

check: deps
	bash tools/check.sh

# The figures of the README and the vignette's sources, from a run of the
# installed package (tools/figures.R; FIGURES_ARGS=--check compares only).
figures: install
	@$(RSCRIPT) tools/figures.R $(FIGURES_ARGS)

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
	$(RSCRIPT) bench/cluster.R
	$(RSCRIPT) bench/scale.R
	$(RSCRIPT) bench/imputed.R

# Timings of the dominance weights, against relaimpo.
.PHONY: bench-dominance
bench-dominance: DEPS = test
bench-dominance: install
	$(RSCRIPT) bench/dominance.R

# Coverage study of the intervals; VALIDATE_ARGS=--quick for a smoke run.
validate: install
	$(RSCRIPT) validation/coverage.R $(VALIDATE_ARGS)
