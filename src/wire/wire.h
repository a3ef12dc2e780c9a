#pragma once
// The frames of the gRPC tunnel stream and their hand-written protocol-buffer encoding.
// The relay is a separate program, so every byte written and every decision taken on
// input is fixed: see the field numbers next to each member.
//
// All functions are stateless and safe to call from any number of threads at once; a frame
// being encoded must not be changed meanwhile.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>

#include "base/base.h"

namespace tarn::wire {

/// Header name -> one value. Bytes, not checked for UTF-8.
using HeaderMap = std::map<std::string, std::string>;

// ---- Client -> relay ----

struct RegisterRequest {
  std::string ApiKey;      // 1
  std::string Mode;        // 2: "tunnel" or "listen"
  std::string Subdomain;   // 3: empty for an ephemeral one
  std::string SourceId;    // 4
  std::string LocalTarget; // 5
  bool operator==(const RegisterRequest&) const = default;
};

struct HttpResponseFrame {
  std::string RequestId;       // 1
  std::int32_t StatusCode = 0; // 2, int32 (negative values take 10 bytes)
  HeaderMap Headers;           // 3, one entry message per header
  Bytes RawBody;               // 4, bytes: the local answer's own buffer, not a copy
  std::int32_t LatencyMs = 0;  // 5, int32
  std::string Error;           // 6: empty on success
  bool operator==(const HttpResponseFrame&) const = default;
};

struct PingFrame {
  std::int64_t TimestampMs = 0; // 1: milliseconds since the Unix epoch
  bool operator==(const PingFrame&) const = default;
};

/// Senders set exactly one member; every present member is encoded, in field order.
struct ClientFrame {
  std::optional<RegisterRequest> Register;       // 1
  std::optional<HttpResponseFrame> HttpResponse; // 2
  std::optional<PingFrame> Ping;                 // 3
  bool operator==(const ClientFrame&) const = default;
};

// ---- Relay -> client ----

struct RegisteredFrame {
  std::string SessionId; // 1
  std::string Subdomain; // 2
  std::string PublicUrl; // 3
  std::string PathUrl;   // 4
  bool IsStatic = false; // 5: any non-zero varint is true
  std::string Transport; // 6
  std::string Mode;      // 7
  std::string SourceId;  // 8
  bool operator==(const RegisteredFrame&) const = default;
};

struct HttpRequestFrame {
  std::string RequestId;       // 1
  std::string Method;          // 2
  std::string Path;            // 3
  std::string QueryString;     // 4
  HeaderMap Headers;           // 5: a repeated name keeps its last value
  std::string RawBody;         // 6: a copy, independent of the received buffer
  std::string SourceId;        // 7
  std::string SignatureStatus; // 8
  bool operator==(const HttpRequestFrame&) const = default;
};

struct PongFrame {
  std::int64_t TimestampMs = 0; // 1
  bool operator==(const PongFrame&) const = default;
};

struct ErrorFrame {
  std::string Code;    // 1
  std::string Message; // 2
  bool operator==(const ErrorFrame&) const = default;
};

/// A decoded frame may carry any number of members; a repeated member replaces the earlier one.
struct ServerFrame {
  std::optional<RegisteredFrame> Registered;   // 1
  std::optional<HttpRequestFrame> HttpRequest; // 2
  std::optional<PongFrame> Pong;               // 3
  std::optional<ErrorFrame> Error;             // 4
  bool operator==(const ServerFrame&) const = default;
};

/// Encodes a client frame. Cannot fail; a frame without members yields no bytes. The first
/// `reserveFront` bytes of the result are left zero for the caller (a message prefix), so the
/// encoded frame is written once and never moved.
std::string MarshalClientFrame(const ClientFrame& frame, std::size_t reserveFront = 0);

/// The encoded size of a response frame whose body were `bodySize` bytes long.
std::size_t clientFrameSizeWithBody(const HttpResponseFrame& frame, std::size_t bodySize);

/// Clears `frame`, then decodes `data` into it. On error the members decoded before the
/// failing field stay set; callers treat the frame as lost. All strings are copies.
Status UnmarshalServerFrame(std::string_view data, ServerFrame& frame);
/// Every error text UnmarshalServerFrame fails with; it fails with no other.
std::span<const std::string_view> decodeErrorTexts();

namespace detail {
// Encoder building blocks: each appends one field to `buf` and returns it. Zero values
// (empty text, value 0, empty map) write nothing.
std::string& appendString(std::string& buf, std::uint32_t field, std::string_view s);
std::string& appendBytes(std::string& buf, std::uint32_t field, std::string_view b);
std::string& appendVarint(std::string& buf, std::uint32_t field, std::uint64_t v);
/// One length-delimited entry message per header, written even when its content is empty.
std::string& appendStringMap(std::string& buf, std::uint32_t field, const HeaderMap& m);

// Decoder building blocks: each decodes the bytes of one nested message.
Result<RegisteredFrame> unmarshalRegistered(std::string_view data);
Result<HttpRequestFrame> unmarshalHttpRequest(std::string_view data);
Result<ErrorFrame> unmarshalError(std::string_view data);
/// Sets `name` and `value` (empty when their field is absent).
Status unmarshalMapEntry(std::string_view data, std::string& name, std::string& value);

/// Readable C++ name of T, for error texts.
std::string demangle(const std::type_info& type);
} // namespace detail

/// A non-owning reference to a message of any type, as a gRPC codec receives it. It keeps the
/// exact referenced type (constness included) so the codec can refuse everything else.
class MessageRef {
public:
  template <class T>
  MessageRef(T* message)
      : ptr_(const_cast<void*>(static_cast<const void*>(message))), type_(&typeid(T)),
        const_(std::is_const_v<T>) {}
  MessageRef(std::nullptr_t) = delete;

  /// The referenced object when it is exactly a mutable T, else null.
  template <class T> T* as() const {
    if (const_ || *type_ != typeid(T))
      return nullptr;
    return static_cast<T*>(ptr_);
  }
  /// The referenced object when it is exactly a T (const or not), else null.
  template <class T> const T* asConst() const {
    if (*type_ != typeid(T))
      return nullptr;
    return static_cast<const T*>(ptr_);
  }
  /// The C++ type of the reference, e.g. "const tarn::wire::ClientFrame*".
  std::string typeName() const;

private:
  void* ptr_;
  const std::type_info* type_;
  bool const_;
};

/// The gRPC codec of the tunnel stream: frames go through MarshalClientFrame and
/// UnmarshalServerFrame only, never through generated code. Stateless; any instance will do.
class RawCodec {
public:
  /// "proto": the call's content type becomes "application/grpc+proto".
  std::string_view Name() const { return "proto"; }
  /// Encodes a ClientFrame; anything else fails with "unexpected marshal type <type>".
  Result<std::string> Marshal(MessageRef message) const;
  /// Fills a ServerFrame; anything else fails with "unexpected unmarshal type <type>" and is
  /// left untouched.
  Status Unmarshal(std::string_view data, MessageRef message) const;
};

} // namespace tarn::wire
