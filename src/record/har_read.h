#pragma once
// A HAR document's entries as exchanges. Internal to the module.

#include <boost/json.hpp>

#include "record/record.h"

namespace tarn::record::detail {

/// The entries of a parsed HAR document (an object with "log"); `index` numbers the ids of
/// entries that carry none ("har-1", ...).
Result<std::vector<Exchange>> harExchanges(const boost::json::object& doc,
                                           const ReadLimits& limits);

} // namespace tarn::record::detail
