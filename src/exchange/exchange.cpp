#include "exchange/exchange.h"

#include <algorithm>

namespace tarn {

std::string_view headerEdit(const SentHeaders& sent, std::string_view name) {
  const std::string lower = asciiLower(name);
  auto has = [&](const std::vector<std::string>& names) {
    return std::find(names.begin(), names.end(), lower) != names.end();
  };
  if (has(sent.Added))
    return "added";
  if (has(sent.Rewritten))
    return "rewritten";
  if (has(sent.Removed))
    return "removed";
  return "";
}

void writeSignatureCheck(json::Writer& w, const SignatureCheck& c) {
  w.beginObject();
  w.key("scheme").string(c.scheme);
  w.key("outcome").string(c.outcome);
  if (!c.problem.empty())
    w.key("problem").string(c.problem);
  if (!c.detail.empty())
    w.key("detail").string(c.detail);
  if (c.ageSeconds)
    w.key("ageSeconds").integer(*c.ageSeconds);
  w.key("checked").string(c.checked);
  if (c.resigned)
    w.key("resigned").boolean(true);
  w.endObject();
}

std::string signatureCheckShort(const SignatureCheck& c) {
  std::string s = c.outcome;
  if (c.ageSeconds) {
    const std::int64_t a = *c.ageSeconds;
    s += ", timestamp " + std::to_string(a < 0 ? -a : a) + (a < 0 ? "s ahead" : "s old");
  } else if (!c.problem.empty()) {
    s += ", " + c.problem;
    if (c.problem == "no header" && !c.detail.empty())
      s += " " + c.detail; // which one: the name is the whole story
  }
  if (c.resigned)
    s += ", re-signed";
  return s;
}

} // namespace tarn
