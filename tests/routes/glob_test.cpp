/*
 * Checks globMatch against a table of small patterns and then against a long text built to provoke
 * backtracking. A pattern has to cover the whole text, and case counts.
 */
#include "routes/routes.h"

#include <string>

#include <gtest/gtest.h>

using tarn::routes::globMatch;

TEST(Glob, Table) {
  struct Row {
    const char *pattern, *text;
    bool want;
  } rows[] = {
      {"", "", true},
      {"", "x", false},
      {"*", "", true},
      {"*", "/any/thing", true},
      {"/hooks/*", "/hooks/", true},
      {"/hooks/*", "/hooks/a/b", true}, // * crosses "/"
      {"/hooks/*", "/hook", false},
      {"/v?/events", "/v2/events", true},
      {"/v?/events", "/v10/events", false},
      {"*.json", "/a.json", true},
      {"*.json", "/a.json/x", false},
      {"/a*b*c", "/aXbYc", true},
      {"/a*b*c", "/aXbYcZ", false},
      {"*push*", "pull_request", false},
      {"pu??", "push", true},
      {"exact", "exact", true},
      {"exact", "Exact", false}, // case matters in paths and values
  };
  for (const auto& r : rows)
    EXPECT_EQ(globMatch(r.pattern, r.text), r.want) << r.pattern << " ~ " << r.text;
}

TEST(Glob, PathologicalPatternStaysLinearish) {
  // Exponential backtracking would not finish; one backtrack point does in n*m steps.
  const std::string text(20000, 'a');
  // Eight stars can each stop at many places before the missing "b" is noticed. With 18 pattern
  // and 20000 text characters, n*m is 360000 steps.
  EXPECT_FALSE(globMatch("*a*a*a*a*a*a*a*a*b", text));
  EXPECT_TRUE(globMatch("*a*a*a*a*a*a*a*a*", text));
}
