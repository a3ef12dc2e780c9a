/*
 * Supplies the empty string str() refers to without storage, and stream output.
 */
#include "base/bytes.h"

#include <ostream>

namespace tarn {

const std::string& Bytes::empty_() noexcept {
  static const std::string none;
  return none;
}

std::ostream& operator<<(std::ostream& os, const Bytes& b) { return os << b.view(); }

} // namespace tarn
