// Feeds arbitrary bytes to the settings reader as the content of ~/.tarn/config.json (HOME
// points at a scratch directory for the whole run). Besides crashes, leaks and hangs it checks
// that a file that is not one JSON object changes nothing, and that whatever is read is valid
// UTF-8 with a usable server URL.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include "config/config.h"
#include "fuzz_check.h"

namespace {

using namespace tarn;
using fuzz::check;

std::string g_home; // scratch home directory, removed at exit
std::string g_file; // the settings file Load reads; set once before the first input

void writeFile(std::string_view bytes) {
  const int fd = ::open(g_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  check(fd >= 0, "setup: cannot write the settings file");
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    check(n > 0, "setup: short write of the settings file");
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

bool isObjectDocument(std::string_view text) {
  // The loader reads past a UTF-8 byte-order mark, as editors on some systems write one.
  if (text.substr(0, 3) == "\xEF\xBB\xBF")
    text.remove_prefix(3);
  boost::json::parse_options opts;
  opts.max_depth = 10000;
  opts.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  boost::json::value v =
      boost::json::parse(boost::json::string_view(text.data(), text.size()), ec, {}, opts);
  return !ec && v.is_object();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* shm = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : nullptr;
  std::string tmpl = std::string(shm ? shm : std::filesystem::temp_directory_path().c_str()) +
                     "/tarn-config-fuzz-XXXXXX";
  check(::mkdtemp(tmpl.data()) != nullptr, "setup: no scratch directory");
  g_home = tmpl;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(g_home, ec);
  });
  ::setenv("HOME", tmpl.c_str(), 1);
  for (auto name :
       {config::kEnvServerUrl, config::kEnvApiKey, config::kEnvGrpcAddress, config::kEnvReconnect})
    ::unsetenv(std::string(name).c_str());
  std::filesystem::create_directories(tmpl + "/.tarn");
  g_file = config::DefaultPath();
  check(g_file == tmpl + "/.tarn/config.json", "setup: unexpected settings path");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  writeFile(input);
  const config::Config cfg = config::Load();

  check(!cfg.ServerURL.empty(), "server URL empty");
  check(cfg.ServerURL.back() != '/', "server URL keeps a trailing slash");
  check(fuzz::validUtf8(cfg.ServerURL) && fuzz::validUtf8(cfg.APIKey) &&
            fuzz::validUtf8(cfg.GRPCAddress),
        "a setting is not valid UTF-8");
  check(cfg.ServerURL.find('\0') == std::string::npos &&
            cfg.APIKey.find('\0') == std::string::npos &&
            cfg.GRPCAddress.find('\0') == std::string::npos,
        "a setting holds a NUL character");
  // A repaired byte grows to three.
  check(cfg.APIKey.size() <= 3 * size && cfg.GRPCAddress.size() <= 3 * size,
        "a setting is longer than the file allows");
  if (!isObjectDocument(input)) {
    const config::Config defaults{std::string(config::kDefaultServerUrl), "", ""};
    check(cfg == defaults, "a file that is not one JSON object changed the settings");
  }
  return 0;
}
