// A new answer against the recorded one: exactly the differences that matter, none of the
// volatile ones.
#include <gtest/gtest.h>

#include "exchanges.h"

namespace tarn::record {
namespace {

// Only the answer varies between recorded exchanges: the request, id and time come from the shared
// builder. Inside tarn::record the name testing means the helper namespace of exchanges.h, not
// gtest's.
Exchange recorded(std::string body, HeaderLines headers = {{"content-type", "application/json"}}) {
  Exchange ex = testing::exchange("r", "POST", "/p", {}, "");
  ex.status = 200;
  ex.responseHeaders = std::move(headers);
  ex.responseBody = std::move(body);
  return ex;
}

// The default status and content type equal those of recorded(), so a case that changes neither
// can differ only in the body.
ForwardResult answer(std::string body, HeaderMap headers = {{"content-type", "application/json"}},
                     std::int64_t status = 200) {
  ForwardResult r;
  r.StatusCode = status;
  r.Headers = std::move(headers);
  r.RawBody = std::move(body);
  return r;
}

// Keeps the names in the order reported. The table test compares whole vectors, so an extra,
// missing or reordered difference fails.
std::vector<std::string> fields(const std::vector<Difference>& d) {
  std::vector<std::string> out;
  for (const auto& x : d)
    out.push_back(x.field);
  return out;
}

TEST(Compare, ReportsExactlyWhatDiffers) {
  // This is 47 bytes long, so a copy with one byte added first differs at offset 47, counted from
  // 0.
  const std::string body = "{\"id\":\"a1\",\"total\":10,\"items\":[{\"id\":1,\"n\":2}]}";
  struct Case {
    const char* name;
    Exchange before;
    ForwardResult after;
    CompareOptions options;
    std::vector<std::string> want;
  };
  CompareOptions ignoreIds;
  // With paths set, JSON bodies are compared by value: key order and 10 against 10.0 no longer
  // count. With none set, the same JSON differs as soon as one space is added.
  ignoreIds.jsonIgnore = {"id", "items[*].id"};
  CompareOptions ignoreVersion;
  // Mixed case here against x-version in the exchanges shows that names match whatever their case.
  ignoreVersion.ignoreHeaders = {"X-Version"};
  const std::vector<Case> cases = {
      {"same", recorded(body), answer(body), {}, {}},
      {"volatile headers",
       recorded(body, {{"content-type", "application/json"}, {"Date", "x"}}),
       answer(body, {{"content-type", "application/json"}, {"date", "y"}, {"etag", "z"}}),
       {},
       {}},
      {"status",
       recorded(body),
       answer(body, {{"content-type", "application/json"}}, 500),
       {},
       {"status"}},
      {"header changed, added, gone",
       recorded(body, {{"content-type", "application/json"}, {"x-gone", "1"}}),
       answer(body, {{"content-type", "text/plain"}, {"x-new", "1"}}),
       {},
       {"header content-type", "header x-gone", "header x-new"}},
      {"ignored header",
       recorded(body, {{"x-version", "1"}}),
       answer(body, {{"x-version", "2"}}),
       ignoreVersion,
       {}},
      {"exact body", recorded(body), answer(body + " "), {}, {"body, first difference at byte 47"}},
      {"json with ids ignored",
       recorded(body),
       answer("{\"items\":[{\"n\":2,\"id\":9}],\"total\":10.0,\"id\":\"b2\"}"),
       ignoreIds,
       {}},
      {"json difference by path",
       recorded(body),
       answer("{\"id\":\"b\",\"total\":11,\"items\":[{\"id\":1,\"n\":2},3],\"extra\":true}"),
       ignoreIds,
       {"body $.items[1]", "body $.total", "body $.extra"}},
      {"not json: exact",
       recorded("plain"),
       answer("plain!"),
       ignoreIds,
       {"body, first difference at byte 5"}},
      {"gzip decoded both sides",
       recorded(testing::gzip("{\"a\":1}"), {{"content-encoding", "gzip"}}),
       answer("{\"a\":1}", {{"content-encoding", "gzip"}}),
       {},
       {}},
  };
  // In the case of JSON differences both ids are ignored, items[1] exists only in the new answer,
  // total goes from 10 to 11 and extra is new. The added key is reported last.
  for (const auto& c : cases)
    EXPECT_EQ(fields(compare(c.before, c.after, c.options)), c.want) << c.name;
}

TEST(Compare, ShowsTheValuesOnBothSides) {
  CompareOptions o;
  // The path matches nothing here; it is set to get the comparison by value, which shows the
  // single value 10 and not the whole body.
  o.jsonIgnore = {"x"};
  auto d = compare(recorded("{\"total\":10}"), answer("{}"), o);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].recorded, "10");
  EXPECT_EQ(d[0].replayed, "(absent)");
  auto h = compare(recorded("", {{"x-a", "1"}}), answer("", {{"x-a", "2\x1b"}}), {});
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].replayed, "\"2\\x1b\"") << "values are quoted, control bytes escaped";
  // The first 100 bytes agree, so the b sits at offset 100.
  auto b = compare(recorded(std::string(200, 'a')), answer(std::string(100, 'a') + "b"), {});
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].field, "body, first difference at byte 100");
  // rfind at position 0 tests for a prefix; what follows the opening quote is left open.
  EXPECT_EQ(b[0].recorded.rfind("200 bytes \"", 0), 0u) << b[0].recorded;
}

TEST(Compare, JsonPathsAreCheckedWhenRead) {
  for (const char* ok : {"id", "$.a.b", ".a", "items[*].id", "a[0]", "*", "a.*.b"})
    EXPECT_TRUE(checkJsonPath(ok)) << ok;
  // Refused are paths that name nothing, empty steps, an unclosed bracket, and an index that is
  // neither * nor a plain number.
  for (const char* bad : {"", "$", "a..b", "a[", "a[x]", "a.", "[-1]"})
    EXPECT_FALSE(checkJsonPath(bad)) << bad;
}

} // namespace
} // namespace tarn::record
