# usable_cores(): how many cores this process may run on. detectCores()
# counts the machine's cores, but a CI runner or a container is often
# given fewer: through the CPU affinity (what `nproc` prints) or a cgroup
# CPU quota. The smallest of the three counts is what parallel work should
# be sized by. Sourced by the tools that start parallel work.
usable_cores <- function() {
  machine <- parallel::detectCores(logical = TRUE)
  counts <- c(machine, affinity_cores(), quota_cores())
  counts <- counts[!is.na(counts) & counts >= 1]
  if (!length(counts)) return(1L)
  as.integer(min(counts))
}

# The cores of the affinity mask ("0-3,8"); NA where it cannot be read.
affinity_cores <- function() {
  status <- tryCatch(readLines("/proc/self/status", warn = FALSE),
                     error = function(e) character(0), warning = function(w) character(0))
  mask <- sub("^Cpus_allowed_list:\\s*", "", grep("^Cpus_allowed_list:", status, value = TRUE))
  if (length(mask) != 1L) {
    out <- suppressWarnings(tryCatch(system2("nproc", stdout = TRUE, stderr = FALSE),
                                     error = function(e) NA_character_))
    return(suppressWarnings(as.integer(out[1L])))
  }
  ranges <- strsplit(strsplit(trimws(mask), ",", fixed = TRUE)[[1L]], "-", fixed = TRUE)
  sum(vapply(ranges, function(r) {
    r <- suppressWarnings(as.integer(r))
    if (anyNA(r) || !length(r)) NA_integer_ else r[length(r)] - r[1L] + 1L
  }, integer(1)))
}

# The cores a cgroup CPU quota allows (v2 cpu.max, else v1); NA for none.
quota_cores <- function() {
  read <- function(f) {
    tryCatch(readLines(f, n = 1L, warn = FALSE), error = function(e) character(0),
             warning = function(w) character(0))
  }
  v2 <- strsplit(read("/sys/fs/cgroup/cpu.max"), " ", fixed = TRUE)
  if (length(v2) == 1L && length(v2[[1L]]) == 2L) {
    q <- suppressWarnings(as.numeric(v2[[1L]]))
    return(if (anyNA(q) || q[2L] <= 0) NA_integer_ else as.integer(ceiling(q[1L] / q[2L])))
  }
  quota <- suppressWarnings(as.numeric(read("/sys/fs/cgroup/cpu/cpu.cfs_quota_us")))
  period <- suppressWarnings(as.numeric(read("/sys/fs/cgroup/cpu/cpu.cfs_period_us")))
  if (length(quota) != 1L || length(period) != 1L || is.na(quota) || is.na(period) ||
      quota <= 0 || period <= 0) {
    return(NA_integer_)
  }
  as.integer(ceiling(quota / period))
}
