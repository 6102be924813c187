// One row of scan_exclusions as the rule loader reads it: the shared record (its JSON form is
// support::json::write of it).
#pragma once

#include "records/scan_scope.h"

namespace tessaro_lib::db_ops {

using ScanExclusionRule = records::ScanExclusionRule;

}  // namespace tessaro_lib::db_ops
