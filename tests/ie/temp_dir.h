#pragma once
// A fresh temporary folder per test and the small file helpers, both the test-support library's.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/temp_dir.h"

namespace rq_test {

// Every test folder is the shared test-support library's.
using TempDir = temp_dir;

}  // namespace rq_test
