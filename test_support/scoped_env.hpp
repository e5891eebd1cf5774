#pragma once
// Sets or unsets one environment variable for a scope.
#include <optional>
#include <string>

namespace test_support {

class ScopedEnv {
 public:
  // `value` nullptr unsets the variable.
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Changes the value again within the scope; the one from before the scope
  // is still what comes back at the end.
  void set(const char* value);

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace test_support
