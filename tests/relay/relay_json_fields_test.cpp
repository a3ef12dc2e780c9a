// The stand-in relay's reading of the registration fields the long-poll and WebSocket
// endpoints share.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "relay/json_fields.h"

namespace tarn::relay {
namespace {

// Absent and null fields are accepted, and another type is refused with the field's name. The last
// row has two mistyped fields and expects only "mode" in the error, so the order in which fields
// are checked matters.
TEST(RelayJsonFields, RegistrationFieldsAreReadOrNamedWhenMistyped) {
  struct Row {
    const char* json;
    std::string error; // empty: read
  } rows[] = {
      {R"({"mode":"tunnel","subdomain":"dev","sourceId":"src","localTarget":"http://x"})", ""},
      {R"({"mode":null})", ""},
      {R"({"mode":1})", "\"mode\" must be a string"},
      {R"({"subdomain":true})", "\"subdomain\" must be a string"},
      {R"({"sourceId":[]})", "\"sourceId\" must be a string"},
      {R"({"localTarget":{}})", "\"localTarget\" must be a string"},
      {R"({"mode":2,"localTarget":3})", "\"mode\" must be a string"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    Registration reg;
    reg.mode = "kept";
    const Status st = readRegistration(boost::json::parse(row.json).as_object(), reg);
    // Success is mapped to an empty string, so one comparison covers both the accepted and the
    // refused rows.
    EXPECT_EQ(st.ok() ? "" : st.error().text, row.error);
  }

  // The first row is read again into a fresh registration, to check that each value lands in its
  // own field.
  Registration reg;
  ASSERT_TRUE(readRegistration(boost::json::parse(rows[0].json).as_object(), reg).ok());
  EXPECT_EQ(reg.mode, "tunnel");
  EXPECT_EQ(reg.subdomain, "dev");
  EXPECT_EQ(reg.sourceId, "src");
  EXPECT_EQ(reg.localTarget, "http://x");
}

} // namespace
} // namespace tarn::relay
