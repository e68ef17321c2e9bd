#pragma once
// The two transports every transport test runs on.
#include <string>

#include <gtest/gtest.h>

#include "core/socket/socket.h"

namespace rq_test {

inline auto all_transports() {
  return ::testing::Values(Core_Socket::transport_kind::service, Core_Socket::transport_kind::fallback);
}

inline std::string transport_name(const ::testing::TestParamInfo<Core_Socket::transport_kind>& info) {
  return info.param == Core_Socket::transport_kind::fallback ? "Fallback" : "Service";
}

}  // namespace rq_test
