// Reading a recording or a HAR back: what a crash leaves, what comes from elsewhere, and
// the bounds that keep a hostile file from holding the reader.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "exchanges.h"

namespace tarn::record {
namespace {

using testing::mixedExchanges;

// One line per exchange, so exchange i is on line i + 1 and the last line's number equals the
// count.
std::string recording(const std::vector<Exchange>& v) {
  std::string s;
  for (const auto& ex : v)
    s += encodeLine(ex);
  return s;
}

TEST(RecordReader, ARecordingCutByAKillKeepsEveryWholeLine) {
  const auto v = mixedExchanges();
  const std::string whole = recording(v);
  // The search starts at size - 2 to step over the final newline. It finds the one that ends the
  // line before, and the last line starts right after it.
  const std::size_t lastStart = whole.rfind('\n', whole.size() - 2) + 1;
  // Cut anywhere inside the last line: every line before it reads, the rest is one warning.
  for (std::size_t cut : {lastStart + 1, lastStart + 20, whole.size() - 2}) {
    auto r = parse(std::string_view(whole).substr(0, cut));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->format, "recording");
    // The longest cut, at size - 2, drops the newline and the closing brace. Dropping the newline
    // alone would leave complete JSON, which is not a broken line.
    ASSERT_EQ(r->exchanges.size(), v.size() - 1) << cut;
    EXPECT_EQ(r->exchanges.back().id, v[v.size() - 2].id);
    ASSERT_EQ(r->warnings.size(), 1u);
    EXPECT_EQ(r->warnings[0].rfind("line " + std::to_string(v.size()) + ": cut off: ", 0), 0u)
        << r->warnings[0];
  }
  // A later session appended after the half line: both sessions' lines read.
  std::string appended = whole.substr(0, lastStart + 20) + "\n" + encodeLine(v[0]);
  // The newline put after the half line confines the damage to it: one exchange is lost and one is
  // added, so the count is again v.size(), with a single warning.
  auto r = parse(appended);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exchanges.size(), v.size());
  EXPECT_EQ(r->warnings.size(), 1u);
}

TEST(RecordReader, LinesOfOtherKindsAndBlankLinesAreSkipped) {
  const auto v = mixedExchanges();
  // Blank lines, a line of another type and a \r\n ending sit around two exchanges. None of them
  // may cost an exchange or raise a warning.
  std::string s =
      "\n" + encodeLine(v[0]) + "{\"type\":\"marker\",\"x\":1}\r\n\n" + encodeLine(v[1]);
  auto r = parse(s);
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_EQ(r->exchanges.size(), 2u);
  EXPECT_TRUE(r->warnings.empty());
  // Empty text is a recording without exchanges, not an error.
  EXPECT_TRUE(parse("")->exchanges.empty());
}

TEST(RecordReader, LimitsAreErrorsThatNameThem) {
  const auto v = mixedExchanges();
  const std::string s = recording(v);
  struct Case {
    const char* name;
    ReadLimits limits;
    std::string error;
  };
  // Each set changes one limit and leaves the others at their defaults, so the error can only come
  // from that one.
  ReadLimits small;
  small.fileBytes = 100;
  ReadLimits shortLines;
  shortLines.lineBytes = 200;
  ReadLimits few;
  few.exchanges = 2;
  for (const auto& c : std::vector<Case>{{"file", small, "larger than 100 bytes"},
                                         {"line", shortLines, "line 1: longer than 200 bytes"},
                                         {"count", few, "more than 2 exchanges"}}) {
    // Unlike a cut line, a limit passed is not a warning: parsing fails as a whole, and the
    // exchanges already read are not handed out.
    auto r = parse(s, c.limits);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text, c.error) << c.name;
  }
  // The same count limit holds for HAR entries, with its own wording.
  auto har = parse(harDocument(v, "1"), few);
  ASSERT_FALSE(har);
  EXPECT_EQ(har.error().text, "HAR: more than 2 entries");
}

TEST(RecordReader, AHarFromElsewhereReplaysToo) {
  // The entries lack the extra fields that harEntry writes, so values have to be derived from the
  // standard ones. The first has a port, a fragment, a pseudo-header and a repeated header; the
  // second has a bare host as its URL, no headers and a negative time.
  const std::string har = R"({"log":{"version":"1.2","entries":[
    {"startedDateTime":"2026-01-01T00:00:00.000Z","time":12.7,
     "request":{"method":"POST","url":"https://example.test:8443/a/b?x=1&y=2#frag",
       "headers":[{"name":":authority","value":"example.test"},{"name":"X-A","value":"1"},
                  {"name":"x-a","value":"2"}],
       "postData":{"mimeType":"text/plain","text":"hello"}},
     "response":{"status":204,"headers":[],"content":{"size":0,"text":""}}},
    {"startedDateTime":"2026-01-01T00:00:01Z","time":-1,
     "request":{"method":"GET","url":"http://h"},"response":{"status":200,
       "content":{"text":"/w==","encoding":"base64"}}}]}})";
  auto r = parse(har);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->format, "har");
  ASSERT_EQ(r->exchanges.size(), 2u);
  const auto& a = r->exchanges[0];
  // With no id in the entry, one is made from its position, counted from 1.
  EXPECT_EQ(a.id, "har-1");
  EXPECT_EQ(a.target, "https://example.test:8443");
  EXPECT_EQ(a.path, "/a/b");
  EXPECT_EQ(a.query, "x=1&y=2");
  // The :authority line is dropped, while the two spellings of x-a stay separate lines in their
  // order.
  EXPECT_EQ(*a.requestHeaders, (HeaderLines{{"X-A", "1"}, {"x-a", "2"}}));
  EXPECT_EQ(a.requestBody, "hello");
  // 12.7 is cut to whole milliseconds, not rounded to 13.
  EXPECT_EQ(a.latencyMs, 12);
  EXPECT_EQ(a.status, 204);
  const auto& b = r->exchanges[1];
  EXPECT_EQ(b.path, "/");
  // The time of -1 becomes 0.
  EXPECT_EQ(b.latencyMs, 0);
  // "/w==" is base64 for the single byte 0xFF.
  EXPECT_EQ(b.responseBody, "\xff");
}

TEST(RecordReader, NeitherKindIsAnError) {
  // These run from plain text to a log without entries and an entry whose URL has no host. Each
  // has to fail outright and not pass for an empty recording, as empty text does.
  for (const char* text : {"hello", "{\"a\":1}", "[1]", "{\"log\":{}}",
                           "{\"log\":{\"entries\":[{\"request\":{\"url\":\"/\"}}]}}"}) {
    auto r = parse(text);
    EXPECT_FALSE(r) << text;
  }
}

TEST(RecordReader, FileErrorsNameTheFile) {
  // The process id keeps test processes running at the same time out of each other's directory.
  const auto dir =
      std::filesystem::temp_directory_path() / ("tarn-reader-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto missing = readFile((dir / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, (dir / "missing").string() + ": No such file or directory");
  auto directory = readFile(dir.string());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().text, dir.string() + ": not a regular file");
  // The unnamed stream is closed at the end of this statement, so the whole recording is on disk
  // before it is read.
  std::ofstream((dir / "rec").string()) << recording(mixedExchanges());
  auto ok = readFile((dir / "rec").string());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->exchanges.size(), mixedExchanges().size());
  std::filesystem::remove_all(dir);
}

} // namespace
} // namespace tarn::record
