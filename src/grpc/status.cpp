// Status codes and the texts calls end with.

#include <array>

#include "grpc/detail.h"

namespace tarn::grpc {

// Maps numeric codes from gRPC, HTTP and HTTP/2 to the words and status texts that calls end with.
// codeName supplies the code's name to statusText, which builds the common "rpc error" line, and
// rstStreamText feeds that line with a chosen code and the name from h2ErrorName. The functions
// keep no state, so any thread may call them.
std::string codeName(Code code) {
  // Indexed by the code's numeric value, so the order must not change: 16 gives "Unauthenticated",
  // while 17 falls outside and gives "Code(17)".
  static constexpr std::array<std::string_view, 17> names = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  auto n = static_cast<int>(code);
  if (n >= 0 && n < static_cast<int>(names.size()))
    return std::string(names[n]);
  return "Code(" + std::to_string(n) + ")";
}

std::string statusText(Code code, std::string_view message) {
  std::string s = "rpc error: code = ";
  s += codeName(code);
  s += " desc = ";
  s += message;
  return s;
}

namespace detail {


// A 404 means Unimplemented here rather than NotFound, and the statuses that may pass with time
// become Unavailable. A status without a case, 200 included, gives Unknown.
Code codeForHttpStatus(int status) {
  switch (status) {
  case 400:
    return Code::Internal;
  case 401:
    return Code::Unauthenticated;
  case 403:
    return Code::PermissionDenied;
  case 404:
    return Code::Unimplemented;
  case 429:
  case 502:
  case 503:
  case 504:
    return Code::Unavailable;
  default:
    return Code::Unknown;
  }
}

std::string h2ErrorName(std::uint32_t errorCode) {
  // The position is the HTTP/2 error code: 8 gives "CANCEL", and 14, one past the end, gives
  // "unknown error code 14".
  static constexpr std::array<std::string_view, 14> names = {"NO_ERROR",
                                                             "PROTOCOL_ERROR",
                                                             "INTERNAL_ERROR",
                                                             "FLOW_CONTROL_ERROR",
                                                             "SETTINGS_TIMEOUT",
                                                             "STREAM_CLOSED",
                                                             "FRAME_SIZE_ERROR",
                                                             "REFUSED_STREAM",
                                                             "CANCEL",
                                                             "COMPRESSION_ERROR",
                                                             "CONNECT_ERROR",
                                                             "ENHANCE_YOUR_CALM",
                                                             "INADEQUATE_SECURITY",
                                                             "HTTP_1_1_REQUIRED"};
  if (errorCode < names.size())
    return std::string(names[errorCode]);
  return "unknown error code " + std::to_string(errorCode);
}

std::string rstStreamText(std::uint32_t errorCode) {
  // Stays Internal for every code without a case, NO_ERROR included. Code 7 instead gives "rpc
  // error: code = Unavailable desc = stream terminated by RST_STREAM with error code:
  // REFUSED_STREAM".
  Code code = Code::Internal;
  switch (errorCode) {
  case NGHTTP2_REFUSED_STREAM:
    code = Code::Unavailable;
    break;
  case NGHTTP2_CANCEL:
    code = Code::Canceled;
    break;
  case NGHTTP2_ENHANCE_YOUR_CALM:
    code = Code::ResourceExhausted;
    break;
  case NGHTTP2_INADEQUATE_SECURITY:
    code = Code::PermissionDenied;
    break;
  default:
    break;
  }
  return statusText(code,
                    "stream terminated by RST_STREAM with error code: " + h2ErrorName(errorCode));
}

} // namespace detail
} // namespace tarn::grpc
