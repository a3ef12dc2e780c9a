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
  using error_code = boost::beast::error_code;
  using field = boost::beast::http::field;
  using verb = boost::beast::http::verb;
  using string_view = boost::beast::string_view;

  verb method = verb::unknown;
  std::string methodText;
  std::string target;
  int version = 11;
  std::optional<std::string> host;
  std::optional<std::string> origin;
  std::optional<std::string> contentType;
  std::string body;

private:
  void on_request_impl(verb m, string_view methodStr, string_view t, int v, error_code&) override {
    method = m;
    methodText.assign(methodStr.data(), methodStr.size());
    target.assign(t.data(), t.size());
    version = v;
  }
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(field name, string_view, string_view value, error_code&) override {
    // The first of repeated fields counts.
    auto keep = [&](std::optional<std::string>& slot) {
      if (!slot)
        slot.emplace(value.data(), value.size());
    };
    if (name == field::host)
      keep(host);
    else if (name == field::origin)
      keep(origin);
    else if (name == field::content_type)
      keep(contentType);
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    if (length)
      body.reserve(static_cast<std::size_t>(*length)); // within the body limit already
  }
  std::size_t on_body_impl(string_view b, error_code&) override {
    body.append(b.data(), b.size());
    return b.size();
  }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view b, error_code&) override {
    body.append(b.data(), b.size());
    return b.size();
  }
  void on_finish_impl(error_code&) override {}
};

} // namespace tarn::inspector::detail
