/*
 * Checks the parsing of route flags and header tests from text. Accepted flags are compared by
 * their parsed method and path and by what describe() prints, and refused ones by their exact
 * error text, so rewording a message breaks these tests.
 */
#include "routes/routes.h"

#include <string>

#include <gtest/gtest.h>

using namespace tarn::routes;

TEST(RouteFlag, Accepted) {
  struct Row {
    const char* text;
    std::string method, path, describe;
  } rows[] = {
      {"/stripe/=http://localhost:3000", "", "/stripe/", "/stripe/ -> http://localhost:3000"},
      {"/github/=https://localhost:4443/", "", "/github/", "/github/ -> https://localhost:4443"},
      {"POST /hooks/*=http://127.0.0.1:5000/in", "POST", "/hooks/*",
       "POST /hooks/* -> http://127.0.0.1:5000/in"},
      {"/health=204", "", "/health", "/health -> answer 204"},
      {"/mock=200:{\"ok\":true}", "", "/mock", "/mock -> answer 200 with 11 bytes"},
      {"*=404", "", "", "* -> answer 404"},
      {" /x = http://h:1 ", "", "/x", "/x -> http://h:1"},
  };
  for (const auto& r : rows) {
    auto got = parseRouteFlag(r.text);
    ASSERT_TRUE(got.ok()) << r.text << ": " << got.error().text;
    EXPECT_EQ(got->match.method, r.method) << r.text;
    EXPECT_EQ(got->match.path, r.path) << r.text;
    EXPECT_EQ(describe(*got), r.describe) << r.text;
  }
  auto mock = parseRouteFlag("/m=200:a=b:c");
  ASSERT_TRUE(mock.ok());
  // The text is cut at the first "=" into /m and 200:a=b:c, then at the first ":" into 200 and
  // a=b:c.
  EXPECT_EQ(std::get<Answer>(mock->action).body, "a=b:c"); // only the first = and : split
}

TEST(RouteFlag, Refused) {
  struct Row {
    const char *text, *error;
  } rows[] = {
      {"/stripe/", "a route is [METHOD ]PATH=TARGET or [METHOD ]PATH=STATUS[:BODY]"},
      {"stripe=http://h", "the path \"stripe\" must start with \"/\" (or be * for any)"},
      {"P(ST /x=http://h", "the method \"P(ST\" is not a token"},
      {"/x=localhost:3000", "after \"=\" comes a target URL (http://...) or a status from 100 "
                            "to 599 (204, or 200:body)"},
      {"/x=99", "after \"=\" comes a target URL (http://...) or a status from 100 to 599 (204, "
                "or 200:body)"},
      {"/x=600", "after \"=\" comes a target URL (http://...) or a status from 100 to 599 (204, "
                 "or 200:body)"},
  };
  for (const auto& r : rows) {
    auto got = parseRouteFlag(r.text);
    ASSERT_FALSE(got.ok()) << r.text;
    EXPECT_EQ(got.error().text, r.error) << r.text;
  }
}

TEST(RouteFlag, HeaderMatch) {
  Match m;
  // Spaces around the value are trimmed, so the two before "push" and the one after it do not
  // become part of the comparison.
  ASSERT_TRUE(parseHeaderMatch("X-GitHub-Event:  push ", m).ok());
  EXPECT_EQ(m.headerName, "X-GitHub-Event");
  EXPECT_EQ(m.headerValue, "push");
  EXPECT_EQ(parseHeaderMatch("no colon", m).error().text, "a header test is \"Name: value\"");
  EXPECT_EQ(parseHeaderMatch("Bad Name: x", m).error().text,
            "the header name \"Bad Name\" is not a token");
}
