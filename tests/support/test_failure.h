// Failures of the support code itself (a child that will not fork, a wait that runs out, text that
// is no JSON). The support code knows no test framework: a test program reports them as failures
// of the running test, a benchmark on standard error.
#ifndef VELTO_TEST_FAILURE_H
#define VELTO_TEST_FAILURE_H

#include <string>

void support_failure(const std::string &what);

// Where support_failure goes from now on; nullptr: standard error.
void set_support_failure_handler(void (*handler)(const std::string &what));

#endif
