/*
 * ScopedEnv saves a variable's value when it is built and restores it, or unsets the variable,
 * when it is destroyed. set changes the value in between without touching the saved one.
 */
#include "test_support/scoped_env.hpp"

#include <cstdlib>

namespace test_support {
namespace {

void assign(const std::string& name, const char* value) {
  if (value != nullptr) {
    ::setenv(name.c_str(), value, 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // The value is copied because the pointer getenv returns may no longer be valid after the setenv
  // that follows.
  if (const char* old = std::getenv(name)) previous_ = old;
  assign(name_, value);
}

ScopedEnv::~ScopedEnv() { assign(name_, previous_ ? previous_->c_str() : nullptr); }

void ScopedEnv::set(const char* value) { assign(name_, value); }

}  // namespace test_support
