#pragma once
// What a local API service operation gives back on success: the data and the extra map, each null
// where the operation has none. Failures travel as util::Error beside it.

#include <string>

#include "util/error.h"
#include "util/json.h"

namespace services {

struct ServiceResult {
    util::Json data;   // null unless the operation returns data
    util::Json extra;  // null unless the operation returns an extra map
    // The data already written as JSON text (ASCII-only, safe to hand to the page), for data too large to
    // build as a tree first; when set it stands in for data, which is then null.
    std::string data_json{};

    // The data as a tree, whichever way it was given.
    util::Json Data() const { return data_json.empty() ? data : util::Json::parse(data_json); }
};

using ServiceReply = util::Result<ServiceResult>;

}  // namespace services
