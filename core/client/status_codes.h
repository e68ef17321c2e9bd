#pragma once
// The status table and error category live in the wire-format library, which the service shares;
// the client's sources include them from here.
#include "core/wire_format/status_codes.h"
