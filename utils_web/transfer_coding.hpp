#pragma once
// The transfer codings of a request, checked before its body is read: a body
// whose length cannot be told for sure must never be read as a request.
#include <string_view>
#include <vector>

namespace utils_web {

// The status to refuse a request with, given the values of its
// Transfer-Encoding fields in order (none: no such field): 0 when the codings
// are exactly "chunked" (in any case); 400 when
// they do not end in one single "chunked"; 501 when they also name a coding
// this server does not decode.
int transferCodingFault(const std::vector<std::string_view>& field_values);

}  // namespace utils_web
