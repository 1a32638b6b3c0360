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
