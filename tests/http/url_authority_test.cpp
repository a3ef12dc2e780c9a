// The one parse of a URL's authority that the forwarder, the client and the hints share.

#include <gtest/gtest.h>

#include "http/http.h"

namespace tarn::http {
namespace {

TEST(UrlAuthority, HostAndPortAsAHostHeaderCarriesThem) {
  struct Row {
    const char* url;
    const char* want;
  } rows[] = {
      {"http://127.0.0.1:3000/hooks?x=1", "127.0.0.1:3000"},
      {"https://example.test", "example.test"},
      {"http://user:secret@host:8080/p", "host:8080"},
      {"http://a@b@host/p", "host"}, // the last "@" ends the user part
      {"http://[::1]:9000#frag", "[::1]:9000"},
      {"http://host?q=/x", "host"},
      {"localhost:3000/path", "localhost:3000"}, // no scheme: from the start
      {"http://", ""},
      {"", ""},
  };
  for (const Row& row : rows)
    EXPECT_EQ(urlAuthority(row.url), row.want) << row.url;
}

} // namespace
} // namespace tarn::http
