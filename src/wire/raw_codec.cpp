// The gRPC codec of the tunnel stream.

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

#include "wire/wire.h"

namespace tarn::wire {

namespace detail {

std::string demangle(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  if (status != 0 || !name)
    return type.name();
  return name.get();
}

} // namespace detail

std::string MessageRef::typeName() const {
  std::string name = const_ ? "const " : "";
  name += detail::demangle(*type_);
  name += '*';
  if (ptr_ == nullptr)
    name += " (null)";
  return name;
}

Result<std::string> RawCodec::Marshal(MessageRef message) const {
  // Only reads the frame, so a const reference is as good as a mutable one.
  const ClientFrame* frame = message.asConst<ClientFrame>();
  if (frame == nullptr)
    return tarn::Error{"unexpected marshal type " + message.typeName()};
  return MarshalClientFrame(*frame);
}

Status RawCodec::Unmarshal(std::string_view data, MessageRef message) const {
  ServerFrame* frame = message.as<ServerFrame>();
  if (frame == nullptr)
    return tarn::Error{"unexpected unmarshal type " + message.typeName()};
  return UnmarshalServerFrame(data, *frame);
}

} // namespace tarn::wire
