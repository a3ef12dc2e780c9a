// Skipping of fields a message does not define.

#include <vector>

#include "wire/primitives.h"

namespace tarn::wire::detail {

namespace {

Fault skipScalar(Reader& r, std::uint32_t type) {
  switch (type) {
  case kVarint: {
    std::uint64_t ignored = 0;
    return r.varint(ignored);
  }
  case kFixed64:
    return r.skip(8);
  case kBytes: {
    std::string_view ignored;
    return r.bytes(ignored);
  }
  case kFixed32:
    return r.skip(4);
  case kEndGroup:
    return Fault::EndGroup;
  default:
    return Fault::Reserved; // 6 and 7
  }
}

/// Skips to the end-group tag matching `field`, whose start tag was just read. The open groups
/// live on a heap stack, so hostile nesting cannot exhaust the call stack.
Fault skipGroup(Reader& r, std::uint32_t field) {
  std::vector<std::uint32_t> open{field};
  while (true) {
    std::uint32_t num = 0;
    std::uint32_t type = 0;
    if (Fault f = r.tag(num, type); f != Fault::None)
      return f;
    if (type == kEndGroup) {
      if (num != open.back())
        return Fault::EndGroup;
      open.pop_back();
      if (open.empty())
        return Fault::None;
      continue;
    }
    if (type == kStartGroup) {
      // The outermost group sits at level 0; levels 1..kMaxGroupDepth below it are allowed.
      if (open.size() > kMaxGroupDepth)
        return Fault::Recursion;
      open.push_back(num);
      continue;
    }
    if (Fault f = skipScalar(r, type); f != Fault::None)
      return f;
  }
}

} // namespace

Fault Reader::skipField(std::uint32_t field, std::uint32_t type) {
  if (type == kStartGroup)
    return skipGroup(*this, field);
  return skipScalar(*this, type);
}

} // namespace tarn::wire::detail
