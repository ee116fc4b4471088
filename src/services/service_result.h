#pragma once
// What a local API service operation gives back on success: the data and the extra map, each null
// where the operation has none. Failures travel as util::Error beside it.

#include "util/error.h"
#include "util/json.h"

namespace services {

struct ServiceResult {
    util::Json data;   // null unless the operation returns data
    util::Json extra;  // null unless the operation returns an extra map
};

using ServiceReply = util::Result<ServiceResult>;

}  // namespace services
