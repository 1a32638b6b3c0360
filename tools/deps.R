# Installs the packages that building, testing and checking kovrin need and
# that this R does not have yet, from the repository R is configured with.
args <- commandArgs(trailingOnly = TRUE)
need <- c("Rcpp", "RcppArmadillo", "dqrng", "generics", "testthat", "boot",
          "broom", "litedown", "processx", "relaimpo", args)
have <- rownames(utils::installed.packages())
missing <- setdiff(need, have)
if (length(missing)) {
  # Without a configured repository, take the first mirror of R's own list.
  if (is.null(getOption("repos")) ||
      identical(unname(getOption("repos")["CRAN"]), "@CRAN@")) {
    utils::chooseCRANmirror(graphics = FALSE, ind = 1)
  }
  repos <- getOption("repos")
  message("Installing: ", paste(missing, collapse = ", "))
  utils::install.packages(missing, repos = repos,
                          Ncpus = max(1L, parallel::detectCores() - 1L))
  still <- setdiff(missing, rownames(utils::installed.packages()))
  if (length(still)) {
    stop("could not install: ", paste(still, collapse = ", "), call. = FALSE)
  }
}
