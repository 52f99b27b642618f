// The interrupt of the worker pools (blocks.h): the one place where the
// threads' code meets R.
#include <Rcpp.h>

#include "blocks.h"

namespace quorlan {

// R_CheckUserInterrupt() would jump out of the caller's frame, past the
// workers still running, so it runs under R_ToplevelExec, which returns
// FALSE when it jumped.
bool user_interrupted() {
  return R_ToplevelExec([](void*) { R_CheckUserInterrupt(); }, nullptr) == FALSE;
}

// Rcpp's generated wrappers turn this exception into R's interrupt.
void raise_interrupt() { throw Rcpp::internal::InterruptedException(); }

}  // namespace quorlan
