#include "utils_base/errors.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "utils_base/text_utils.hpp"

namespace utils_base {
namespace {

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  std::string text = status == 0 && readable ? std::string(readable.get()) : std::string(name);
  // std::throw_with_nested wraps the thrown type; the trace names the type thrown.
  constexpr std::string_view wrapper = "std::_Nested_exception<";
  if (text.starts_with(wrapper) && text.ends_with(">")) text = text.substr(wrapper.size(), text.size() - wrapper.size() - 1);
  return text;
}

void describeInto(std::string& out, const std::exception_ptr& error, int depth) {
  // Nested causes come from std::throw_with_nested; a bound stops a cycle of rethrows.
  if (!error || depth > 16) return;
  out += depth == 0 ? "Traceback (C++ exception):\n  " : "\n  caused by: ";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    out += demangle(typeid(e).name());
    out += ": ";
    // An error's text may quote what a request sent (a JSON parser's last
    // token, a member name): the trace shows it bounded, like every log value.
    out += shortenText(e.what(), kLogTextBytes);
    try {
      std::rethrow_if_nested(e);
    } catch (...) {
      describeInto(out, std::current_exception(), depth + 1);
    }
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    out += type ? demangle(type->name()) : std::string("unknown exception");
  }
}

}  // namespace

std::string describeException(const std::exception_ptr& error) {
  std::string out;
  describeInto(out, error, 0);
  return out;
}

std::string describeCurrentException() { return describeException(std::current_exception()); }

}  // namespace utils_base
