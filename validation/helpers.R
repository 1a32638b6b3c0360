# Shared by the validation scripts, which source it from the repository
# root.

# Binds arrays of the same trailing dimensions along their first one.
stack_first <- function(parts) {
  rows <- do.call(rbind, lapply(parts, function(a) matrix(a, dim(a)[1L])))
  array(rows, c(nrow(rows), dim(parts[[1L]])[-1L]))
}
