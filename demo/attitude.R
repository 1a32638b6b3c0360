# The main job: bootstrap intervals for the regression of `rating` on the six
# other variables of datasets::attitude.
library(kovrin)

fit <- lm(rating ~ ., data = datasets::attitude)
b <- stdreg_boot(fit, R = 5000, seed = 2026)
summary(b)
cat("\n")
print(confint(b, "betastar", type = "bca"))
