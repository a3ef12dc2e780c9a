// Feeds arbitrary text to both readers of the relay's WebSocket messages. Besides crashes,
// leaks and hangs it checks that only well-formed JSON is accepted, that a decoded message
// holds no more bytes than it was given, and that a request turned into our answer message
// comes out as valid JSON carrying the same id, headers and body.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/base64.h"
#include "fuzz_check.h"
#include "transport/ws_messages.h"

namespace {

using namespace tarn;
using namespace tarn::transport::detail;
using fuzz::check;
using fuzz::heldBytes;

void checkRegisterReply(std::string_view input, bool isJson) {
  auto reply = decodeWsRegisterReply(input);
  if (!reply) {
    check(!reply.error().text.empty(), "register reply: empty error");
    return;
  }
  check(isJson, "register reply: accepted text that is not JSON");
  const transport::SessionInfo& s = reply->session;
  check(reply->type.size() + reply->message.size() + heldBytes(s) <= input.size(),
        "register reply: holds more bytes than given");
  check(s.Transport.empty(), "register reply: transport set by the decoder");
}

void checkSessionMessage(std::string_view input, bool isJson) {
  auto msg = decodeWsSessionMessage(input);
  if (!msg) {
    check(!msg.error().text.empty(), "session message: empty error");
    return;
  }
  check(isJson, "session message: accepted text that is not JSON");
  // The body's text as the JSON holds it (the last of repeated keys, as the parser keeps).
  std::string body64;
  if (const boost::json::value v = fuzz::parseOurs(input, "session message: accepted, not parsed");
      v.is_object())
    if (const boost::json::value* b = v.get_object().if_contains("rawBodyBase64");
        b && b->is_string())
      body64 = std::string(b->get_string());
  const std::string message = msg->message;
  const std::string type = msg->type;
  IncomingRequest req = wsIncomingRequest(std::move(*msg));
  check(heldBytes(req) + type.size() + message.size() <= input.size(),
        "session message: holds more bytes than given");

  // The body keeps exactly the complete groups before any fault.
  const base64::Decoded d = base64::decodeLenient(body64);
  check(req.RawBody == d.bytes, "session message: body differs from its lenient decode");

  // Our answer to it must be one line of valid JSON carrying the same values.
  ForwardResult res;
  res.RequestID = req.RequestID;
  res.Headers = req.Headers;
  res.RawBody = req.RawBody;
  res.Error = message;
  res.StatusCode = static_cast<std::int64_t>(input.size()) - 1000;
  res.LatencyMs = static_cast<std::int64_t>(req.Path.size());
  const std::string out = wsResponseMessage(res);
  check(!out.empty() && out.back() == '\n', "response: no line end");
  check(out.find('\n') == out.size() - 1, "response: line end inside the message");
  boost::json::value v = fuzz::parseOurs(out, "response: not valid JSON");
  check(v.is_object(), "response: not an object");
  const boost::json::object& o = v.get_object();
  fuzz::checkMember(o, "type", "http_response");
  fuzz::checkAnswer(o, res);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  boost::system::error_code ec;
  (void)boost::json::parse(boost::json::string_view(input.data(), input.size()), ec);
  checkRegisterReply(input, !ec);
  checkSessionMessage(input, !ec);
  return 0;
}
