#pragma once
// All twelve table records.

#include "dbmodel/result_tables.h"
#include "dbmodel/task_tables.h"
