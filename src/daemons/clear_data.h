#pragma once
// The report-table clean-up: drops the report tables ("_rt_" + tag) that nobody has read for 12 hours or
// that are not registered in rpttable, so the database does not grow without bound.

#include <chrono>
#include <stop_token>

#include "util/error.h"

namespace daemons {

inline constexpr std::chrono::milliseconds kClearDataPeriod = std::chrono::hours(2);

// One clean-up pass. Each report table that fails to drop stays (with its rpttable row) for the next
// pass; each such failure is logged and the last one is returned.
util::Status doClearData();

// The worker loop: a pass at once, then one every period, until stop is requested (the wait between
// passes ends at once then). Its owner runs it on a std::jthread, which stops and joins it:
//   std::jthread worker(daemons::ClearDataService, daemons::kClearDataPeriod);
void ClearDataService(std::stop_token stop, std::chrono::milliseconds period = kClearDataPeriod);

}  // namespace daemons
