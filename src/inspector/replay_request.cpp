// The request a replay sends: the captured one, with what the page edited applied.

#include <boost/json.hpp>

#include "inspector/state.h"

namespace tarn::inspector::detail {

namespace {

// A missing key is a success that leaves `into` alone, which is how the captured value survives.
// Only a value of another type fails, with `error` set.
bool takeString(const boost::json::object& o, std::string_view key, std::string& into,
                std::string& error) {
  auto it = o.find(key);
  if (it == o.end())
    return true;
  if (!it->value().is_string()) {
    error = "\"" + std::string(key) + "\" must be a string";
    return false;
  }
  const auto& s = it->value().get_string();
  into.assign(s.data(), s.size());
  return true;
}

} // namespace

bool replayRequest(const CapturedEvent& original, std::string_view overrides, IncomingRequest& out,
                   bool& freshSignature, std::string& error) {
  out = {};
  freshSignature = true;
  out.Method = original.Method;
  out.Path = original.Path;
  out.QueryString = original.QueryString;
  out.Headers = original.RequestHeaders;
  out.RawBody = original.RequestBody; // shared, not copied
  out.SourceID = original.SourceID;
  out.SignatureStatus = original.SignatureStatus;
  if (overrides.empty())
    return true;

  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(overrides, ec);
  if (ec) {
    error = "the body is not JSON (" + ec.message() + ")";
    return false;
  }
  if (!v.is_object()) {
    error = "the body must be a JSON object";
    return false;
  }
  const auto& o = v.get_object();
  if (!takeString(o, "method", out.Method, error) || !takeString(o, "path", out.Path, error) ||
      !takeString(o, "queryString", out.QueryString, error))
    return false;
  std::string signature;
  if (!takeString(o, "signature", signature, error))
    return false;
  if (!signature.empty() && signature != "fresh" && signature != "original") {
    error = "\"signature\" must be \"fresh\" or \"original\"";
    return false;
  }
  freshSignature = signature != "original";
  if (out.Method.empty()) {
    error = "\"method\" must not be empty";
    return false;
  }
  if (auto it = o.find("headers"); it != o.end()) {
    if (!it->value().is_object()) {
      error = "\"headers\" must be an object of strings";
      return false;
    }
    HeaderMap headers;
    for (const auto& [name, value] : it->value().get_object()) {
      if (!value.is_string()) {
        error = "\"headers\" must be an object of strings";
        return false;
      }
      headers[std::string(name)] = std::string(value.get_string());
    }
    out.Headers = std::move(headers);
  }
  std::string encoded;
  if (o.contains("bodyBase64")) {
    if (!takeString(o, "bodyBase64", encoded, error))
      return false;
    auto decoded = base64::decodeLenient(encoded);
    if (!decoded.ok) {
      error = "\"bodyBase64\": " + decoded.error;
      return false;
    }
    out.RawBody = std::move(decoded.bytes);
  }
  return true;
}

} // namespace tarn::inspector::detail
