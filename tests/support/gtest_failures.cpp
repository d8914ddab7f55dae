// Linked into every test program that uses the support library: its failures fail the running
// test.
#include <gtest/gtest.h>

#include "test_failure.h"

namespace {

void add_failure(const std::string &what) { ADD_FAILURE() << what; }

[[maybe_unused]] const bool installed = (set_support_failure_handler(add_failure), true);

}  // namespace
