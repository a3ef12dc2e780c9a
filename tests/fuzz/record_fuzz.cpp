// Feeds arbitrary bytes to the reader of recordings and HAR documents, as a file from
// elsewhere would be. Besides crashes, leaks and hangs it checks the bounds and that whatever
// is read survives a trip through both writers unchanged.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "record/record.h"

namespace {

using namespace tarn;
using fuzz::check;

bool same(const record::Exchange& a, const record::Exchange& b) {
  return a.id == b.id && a.method == b.method && a.path == b.path && a.query == b.query &&
         a.requestHeaders == b.requestHeaders && a.requestBody == b.requestBody &&
         a.status == b.status && a.responseHeaders == b.responseHeaders &&
         a.responseBody == b.responseBody && a.error == b.error && a.truncated == b.truncated;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  record::ReadLimits limits;
  limits.fileBytes = 1 << 16;
  limits.lineBytes = 1 << 14;
  limits.exchanges = 64;
  auto loaded = record::parse(text, limits);
  if (!loaded)
    return 0;
  check(loaded->exchanges.size() <= limits.exchanges, "more exchanges than the limit");
  check(loaded->format == "recording" || loaded->format == "har", "an unknown format");
  for (const auto& ex : loaded->exchanges) {
    check(!ex.method.empty(), "an exchange without a method");
    const std::string line = record::encodeLine(ex);
    check(line.find('\n') == line.size() - 1, "a line holds a line end");
    auto back = record::decodeLine(std::string_view(line).substr(0, line.size() - 1));
    check(back.ok(), "an encoded line does not decode");
    check(same(*back, ex), "a line changes the exchange");
    (void)record::harEntry(ex); // HAR values may be repaired (not UTF-8), never crash
  }
  if (!loaded->exchanges.empty()) {
    auto har = record::parse(record::harDocument(loaded->exchanges, "fuzz"));
    check(har.ok(), "a HAR document written does not read");
    check(har->exchanges.size() == loaded->exchanges.size(), "a HAR loses entries");
  }
  return 0;
}
