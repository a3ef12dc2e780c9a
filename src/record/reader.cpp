// A recording or a HAR, bounded in size, line length and count.

#include <cstring>

#include <boost/json.hpp>

#include "record/har_read.h"
#include "record/record.h"

namespace tarn::record {

namespace {

std::string lineLabel(std::size_t n) {
  return "line " + std::to_string(n);
}

Result<Loaded> parseLines(std::string_view text, const ReadLimits& limits) {
  Loaded out;
  out.format = "recording";
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    const std::size_t nl = text.find('\n');
    const bool complete = nl != std::string_view::npos;
    std::string_view line = text.substr(0, nl);
    text = complete ? text.substr(nl + 1) : std::string_view();
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos)
      continue;
    if (line.size() > limits.lineBytes)
      return Error{lineLabel(number) + ": longer than " + std::to_string(limits.lineBytes) +
                   " bytes"};
    auto ex = decodeLine(line);
    if (!ex) {
      if (ex.error().text.rfind("not an exchange", 0) == 0)
        continue; // a kind of line a later version writes
      // A crash or a kill leaves at most one line half written, the last one of its session
      // (a later session appends after it): skipped, and said so.
      out.warnings.push_back(lineLabel(number) + (complete ? ": " : ": cut off: ") +
                             ex.error().text + ", skipped");
      continue;
    }
    if (out.exchanges.size() >= limits.exchanges)
      return Error{"more than " + std::to_string(limits.exchanges) + " exchanges"};
    out.exchanges.push_back(std::move(*ex));
  }
  return out;
}

} // namespace

Result<Loaded> parse(std::string_view text, const ReadLimits& limits) {
  if (text.size() > limits.fileBytes)
    return Error{"larger than " + std::to_string(limits.fileBytes) + " bytes"};
  const std::size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos)
    return Loaded{"recording", {}, {}};
  // Every line tarn writes begins so; a recording written otherwise is told by its first line
  // being a whole object with "type". A HAR is one document with "log".
  if (text.substr(start).rfind("{\"type\":", 0) == 0)
    return parseLines(text, limits);
  const std::string_view first = text.substr(start, text.find('\n', start) - start);
  if (first.size() <= limits.lineBytes) {
    boost::system::error_code ec;
    boost::json::parse_options opts;
    opts.max_depth = 16;
    auto v = boost::json::parse(first, ec, {}, opts);
    if (!ec && v.is_object() && v.get_object().contains("type"))
      return parseLines(text, limits);
  }
  boost::system::error_code ec;
  boost::json::parse_options opts;
  opts.max_depth = 32;
  auto doc = boost::json::parse(text, ec, {}, opts);
  if (ec)
    return Error{"neither a recording (one exchange per line) nor a HAR document (" + ec.message() +
                 ")"};
  if (!doc.is_object() || !doc.get_object().contains("log"))
    return Error{"neither a recording (one exchange per line) nor a HAR document"};
  auto entries = detail::harExchanges(doc.get_object(), limits);
  if (!entries)
    return Error{"HAR: " + entries.error().text};
  return Loaded{"har", std::move(*entries), {}};
}

Result<Loaded> readFile(const std::string& path, const ReadLimits& limits) {
  SmallFile f = readSmallFile(path, limits.fileBytes);
  if (f.notRegular)
    return Error{path + ": not a regular file"};
  if (f.tooLarge)
    return Error{path + ": " + std::to_string(f.tooLarge) + " bytes, more than the " +
                 std::to_string(limits.fileBytes) + " a recording may hold"};
  if (!f.text)
    return Error{path + ": " + std::strerror(f.err)};
  auto loaded = parse(*f.text, limits);
  if (!loaded)
    return Error{path + ": " + loaded.error().text};
  return loaded;
}

} // namespace tarn::record
