library(testthat)
library(quorlan)

test_check("quorlan")
