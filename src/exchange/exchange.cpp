/*
 * Classifies a header by looking its lower-cased name up in the lists of `SentHeaders`; the first
 * list holding it decides, and an unlisted name gives "".
 */
#include "exchange/exchange.h"

#include <algorithm>

namespace tarn {

std::string_view HeaderEdit(const SentHeaders& sent, std::string_view name) {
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

} // namespace tarn
