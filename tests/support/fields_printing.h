// How a failing test shows a record it compares: by its name and fields,
// `Name{.field = value, ...}`, instead of the bytes of its object.
#pragma once

#include <ostream>
#include <string_view>

#include <gtest/gtest.h>

namespace tarnwick::printing {

// Prints `Name{.field = value, ...}`: one call per field, the closing brace at the end.
class Fields {
 public:
  Fields(std::ostream* os, std::string_view name) : os_(os) { *os_ << name << '{'; }
  Fields(const Fields&) = delete;
  Fields& operator=(const Fields&) = delete;
  ~Fields() { *os_ << '}'; }

  template <typename T>
  Fields& operator()(std::string_view name, const T& value) {
    *os_ << (first_ ? "." : ", .") << name << " = " << ::testing::PrintToString(value);
    first_ = false;
    return *this;
  }

 private:
  std::ostream* os_;
  bool first_ = true;
};

}  // namespace tarnwick::printing
