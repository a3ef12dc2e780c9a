// tarn export FILE --har: a recording (or a HAR) as a HAR 1.2 document that keeps the bytes.
#include "cli/commands.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/base.h"
#include "cli/build_info.h"
#include "cli/flags.h"
#include "cli/output.h"
#include "cli/replay_source.h"
#include "record/record.h"

namespace tarn::cli {
namespace {

/// The document written whole to a file created for the owner only: it holds real webhooks.
Status writePrivateFile(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0)
    return Error{path + ": " + std::strerror(errno)};
  (void)::fchmod(fd, 0600); // an existing file keeps its mode through O_TRUNC otherwise
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      const Error err{path + ": " + std::strerror(errno)};
      ::close(fd);
      return err;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0)
    return Error{path + ": " + std::strerror(errno)};
  return {};
}

} // namespace

int runExport(std::vector<std::string> args) {
  std::string file = takeFileArgument(args);
  FlagSet fs("export");
  auto& har = fs.addBool("har", "Write a HAR 1.2 document");
  auto& output =
      fs.addString("output", "", "File to write (mode 0600); standard output when empty");
  auto& target =
      fs.addString("target", "", "Base URL of the entries (default: each request's own)");
  ParseOutcome parsed = fs.parse(args);
  if (file.empty() && !parsed.args.empty())
    file = parsed.args.front();
  if (!har) {
    writeErr(
        "Error: say what to export to: --har. Usage: tarn export FILE --har [--output PATH]\n");
    return 1;
  }
  auto source = loadReplaySource(file, "export");
  if (!source)
    return 1;
  const std::string base(trimTrailingSlashes(trimSpace(target)));
  std::string doc = record::harHead(std::string(kVersion));
  for (std::size_t i = 0; i < source->exchanges.size(); ++i) {
    if (i)
      doc.push_back(',');
    doc += record::harEntry(source->exchanges[i], base);
  }
  doc += record::harTail();
  if (output.empty()) {
    writeOut(doc);
    return 0;
  }
  if (Status st = writePrivateFile(output, doc); !st) {
    writeErr("Error: " + escapeControls(st.error().text) + "\n");
    return 1;
  }
  return 0;
}

} // namespace tarn::cli
