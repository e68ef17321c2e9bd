// Service status names, their values and the sync client's error category.
#include <gtest/gtest.h>

#include <boost/system/error_code.hpp>

#include "core/wire_format/status_codes.h"

using namespace Core_RavenquillClient;

namespace {

// The table is process-wide: every test starts and ends with the entries it is filled with.
class StatusCodes : public ::testing::Test {
protected:
  // Resetting on both sides restores the default names, so a register_status call in one test
  // cannot change what the next test reads.
  void SetUp() override { reset_status_table(); }
  void TearDown() override { reset_status_table(); }
};

}  // namespace

TEST_F(StatusCodes, TableHoldsTheServiceNames) {
  const struct {
    const char* name;
    int32_t value;
  } cases[] = {
      {"OK", 0},          {"MAINTENANCE", 1},  {"BUSY", 2},          {"PROTOCOL_ERROR", 4},      {"EXCEPTION", 5},
      {"NO_RECORD", 6},   {"EMAIL_EXISTED", 11}, {"INVALID_PASSWORD", 13}, {"NEED_VALIDATECODE", 18},
      {"OUT_OF_DATE", 19}, {"ACCESS_DENIED", 23},
      // Names are matched exactly; unknown ones read as a protocol error.
      {"ok", 4},          {"", 4},             {"OK ", 4},           {"NOT_A_STATUS", 4},
  };
  // Lookup is exact in case and whitespace. "ok", "" and "OK " all fall back to 4, the value
  // PROTOCOL_ERROR has.
  for (const auto& c : cases) EXPECT_EQ(c.value, status_from_name(c.name)) << c.name;
}

TEST_F(StatusCodes, RegisterAddsAndReplaces) {
  // INVALID_VERSION is not among the default names, so until it is registered it reads as a
  // protocol error.
  EXPECT_EQ(4, status_from_name("INVALID_VERSION"));
  register_status(StatusInvalidVersion, "INVALID_VERSION");
  // StatusInvalidVersion is INT32_MIN, as this lookup shows.
  EXPECT_EQ(INT32_MIN, status_from_name("INVALID_VERSION"));
  // Registering a name that is already present replaces its value rather than adding a second
  // entry.
  register_status(99, "BUSY");
  EXPECT_EQ(99, status_from_name("BUSY"));
  reset_status_table();
  EXPECT_EQ(StatusBusy, status_from_name("BUSY"));
  EXPECT_EQ(4, status_from_name("INVALID_VERSION"));
}

TEST_F(StatusCodes, NamesOfValuesReadBackThroughTheTable) {
  // Every value from StatusOk to StatusAccessDenied has a name, and each name maps back to its own
  // value. Values outside the table, such as 24 and -1, give an empty name.
  for (int32_t v = StatusOk; v <= StatusAccessDenied; ++v) {
    ASSERT_STRNE(status_name(v), "") << v;
    EXPECT_EQ(status_from_name(status_name(v)), v);
  }
  EXPECT_STREQ(status_name(StatusInvalidPassword), "INVALID_PASSWORD");
  EXPECT_STREQ(status_name(StatusInvalidVersion), "INVALID_VERSION");
  EXPECT_STREQ(status_name(24), "");
  EXPECT_STREQ(status_name(-1), "");
  // status_name does not consult the registered table: after BUSY is mapped to 99, value 2 is
  // still named BUSY.
  register_status(99, "BUSY");  // the table changes, the names do not
  EXPECT_STREQ(status_name(StatusBusy), "BUSY");
}

TEST_F(StatusCodes, StatusToError) {
  const struct {
    int32_t status;
    int error;
  } cases[] = {
      {1, 1}, {5, 4}, {6, 5}, {13, 6}, {19, 2}, {INT32_MIN, 7},
      {0, 3}, {2, 3}, {7, 3}, {12, 3}, {20, 3}, {4, 3}, {-1, 3}, {24, 3},
  };
  for (const auto& c : cases) {
    const boost::system::error_code ec = error_from_status(c.status);
    EXPECT_EQ(c.error, ec.value()) << c.status;
    // Comparing addresses checks that every code uses the one category object that
    // ravenquill_category returns.
    EXPECT_EQ(&ravenquill_category(), &ec.category());
  }
}

TEST_F(StatusCodes, CategoryNameAndMessages) {
  const boost::system::error_category& cat = ravenquill_category();
  EXPECT_STREQ("ravenquill", cat.name());
  const char* messages[] = {
      "ravenquill server maintenance", "ravenquill client out of date version", "ravenquill invalid protocol",
      "ravenquill server exception",   "ravenquill not found",                  "ravenquill invalid password",
      "ravenquill invalid version",    "ravenquill invalid bookmark",           "ravenquill not signed in",
  };
  // Messages are indexed by error value 1 to 9. Any value outside that range reads as the unknown
  // error.
  for (int v = 1; v <= 9; ++v) EXPECT_EQ(messages[v - 1], cat.message(v)) << v;
  for (int v : {10, 0, -3, 11, 1000}) EXPECT_EQ("ravenquill unknown error", cat.message(v)) << v;

  // Codes compare by value within the category, and never equal another category's.
  const boost::system::error_code nf = ErrorNotFound;
  EXPECT_EQ(boost::system::error_code(5, cat), nf);
  // error_code equality compares the category as well as the value, so the same 5 in
  // system_category is a different error.
  EXPECT_NE(boost::system::error_code(5, boost::system::system_category()), nf);
  // The category's default conditions are equivalent only for the same value.
  EXPECT_TRUE(cat.equivalent(5, cat.default_error_condition(5)));
  EXPECT_FALSE(cat.equivalent(5, cat.default_error_condition(6)));
  EXPECT_EQ("ravenquill not found", nf.message());
}
