// One environment variable set, or unset, for a test's life and put back as it was afterwards.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace qv::app {

class ScopedEnvironment {
 public:
  // No value: the variable is unset while the object lives.
  ScopedEnvironment(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    put(value);
  }
  ~ScopedEnvironment() { put(previous_); }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  void put(const std::optional<std::string>& value) const {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

  const char* name_;
  std::optional<std::string> previous_;
};

}  // namespace qv::app
