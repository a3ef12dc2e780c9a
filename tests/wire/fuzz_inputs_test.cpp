// Replays the fuzzer's seed corpus and every kept crash input through the decoder.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "wire/wire.h"

namespace tarn::wire {
namespace {

namespace fs = std::filesystem;

// Decodes each regular, non-hidden file directly inside the corpus and crashes directories under
// TARN_FUZZ_INPUTS. Success is accepted whatever the frame holds, while a failure must carry one
// of the texts in decodeErrorTexts().
TEST(FuzzInputs, DecodeToAFrameOrAKnownError) {
  const std::set<std::string, std::less<>> known(decodeErrorTexts().begin(),
                                                 decodeErrorTexts().end());
  int replayed = 0;
  for (const char* dir : {"corpus", "crashes"}) {
    const fs::path path = fs::path(TARN_FUZZ_INPUTS) / dir;
    if (!fs::exists(path))
      continue;
    for (const auto& entry : fs::directory_iterator(path)) {
      if (!entry.is_regular_file() || entry.path().filename().string().front() == '.')
        continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string bytes{std::istreambuf_iterator<char>(in), {}};
      ServerFrame frame;
      Status st = UnmarshalServerFrame(bytes, frame);
      if (!st.ok()) {
        EXPECT_TRUE(known.contains(st.error().text)) << entry.path() << ": " << st.error().text;
      }
      ++replayed;
    }
  }
  // Missing directories are skipped above, so without this check a wrong TARN_FUZZ_INPUTS path
  // would let the test pass having decoded nothing.
  EXPECT_GT(replayed, 0) << "no fuzz inputs found under " << TARN_FUZZ_INPUTS;
}

} // namespace
} // namespace tarn::wire
