// How a header name is marked against what the target was sent.

#include <gtest/gtest.h>

#include "exchange/exchange.h"

namespace tarn {
namespace {

TEST(HeaderEdit, MarksEachNameByTheListItIsIn) {
  SentHeaders sent;
  sent.Added = {"x-gateway"};
  sent.Rewritten = {"authorization", "host"};
  sent.Removed = {"cookie"};
  struct Row {
    const char* name;
    std::string_view want;
  } rows[] = {
      {"x-gateway", "added"},
      {"X-Gateway", "added"},
      {"AUTHORIZATION", "rewritten"},
      {"Host", "rewritten"},
      {"cookie", "removed"},
      {"CooKie", "removed"},
      {"x-kept", ""},
      {"", ""},
      {"x-gateway ", ""},
  };
  for (const Row& row : rows)
    EXPECT_EQ(headerEdit(sent, row.name), row.want) << '"' << row.name << '"';
}

TEST(HeaderEdit, AddedWinsOverTheOtherListsForOneName) {
  // A name removed and then added again is reported as added: it is what the target saw.
  SentHeaders sent;
  sent.Added = {"x-drop"};
  sent.Removed = {"x-drop"};
  EXPECT_EQ(headerEdit(sent, "X-Drop"), "added");
  EXPECT_EQ(headerEdit(SentHeaders{}, "x-drop"), "");
}

} // namespace
} // namespace tarn
