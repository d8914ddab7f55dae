// Names of table-driven cases.
#ifndef VELTO_TEST_CASES_H
#define VELTO_TEST_CASES_H

#include <gtest/gtest.h>

#include <string>

// Test names from the "name" member of table rows.
struct row_name {
  template <class T>
  std::string operator()(const ::testing::TestParamInfo<T> &p) const {
    return p.param.name;
  }
};

// The same from their "label" member.
template <typename T>
std::string param_label(const ::testing::TestParamInfo<T> &p) {
  return p.param.label;
}

#endif
