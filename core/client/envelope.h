#pragma once
// The payload layers live in the wire-format library, which the service shares; the client's
// sources include them from here.
#include "core/wire_format/envelope.h"
