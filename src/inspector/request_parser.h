#pragma once
// The request parser of the inspector's connections. It keeps only what the routes look at,
// so a single header field may be as large as the whole header limit (Beast's own field
// container refuses one over 64 KiB, and browsers put every localhost cookie in one field).

#include <cstdint>
#include <optional>
#include <string>

#include <boost/beast/http.hpp>

namespace tarn::inspector::detail {

class RequestParser : public boost::beast::http::basic_parser<true> {
public:
  using ErrorCode = boost::beast::error_code;
  using Field = boost::beast::http::field;
  using Verb = boost::beast::http::verb;
  using StringView = boost::beast::string_view;

  Verb method = Verb::unknown;
  std::string methodText;
  std::string target;
  int version = 11;
  std::optional<std::string> host;
  std::optional<std::string> origin;
  std::optional<std::string> contentType;
  std::string body;

private:
  void on_request_impl(Verb m, StringView methodStr, StringView t, int v, ErrorCode&) override {
    method = m;
    methodText.assign(methodStr.data(), methodStr.size());
    target.assign(t.data(), t.size());
    version = v;
  }
  void on_response_impl(int, StringView, int, ErrorCode&) override {}
  void on_field_impl(Field name, StringView, StringView value, ErrorCode&) override {
    // The first of repeated fields counts.
    auto keep = [&](std::optional<std::string>& slot) {
      if (!slot)
        slot.emplace(value.data(), value.size());
    };
    if (name == Field::host)
      keep(host);
    else if (name == Field::origin)
      keep(origin);
    else if (name == Field::content_type)
      keep(contentType);
  }
  void on_header_impl(ErrorCode&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, ErrorCode&) override {
    if (length)
      body.reserve(static_cast<std::size_t>(*length)); // within the body limit already
  }
  std::size_t on_body_impl(StringView b, ErrorCode&) override {
    body.append(b.data(), b.size());
    return b.size();
  }
  void on_chunk_header_impl(std::uint64_t, StringView, ErrorCode&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, StringView b, ErrorCode&) override {
    body.append(b.data(), b.size());
    return b.size();
  }
  void on_finish_impl(ErrorCode&) override {}
};

} // namespace tarn::inspector::detail
