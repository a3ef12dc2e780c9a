/*
 * Maps the command word to its entry point and hands over the arguments after it. The session and
 * traffic commands return their own exit status, while login and whoami return only on success and
 * so fall through to the final 0.
 */
#include "cli/dispatch.h"

#include "cli/commands.h"
#include "cli/help.h"
#include "cli/output.h"
#include "cli/usage.h"

namespace tarn::cli {

int dispatch(const std::vector<std::string>& argv) {
  // This also covers an empty argv, and it keeps argv.begin() + 2 below within the vector.
  if (argv.size() < 2) {
    printHelp();
    return 0;
  }
  const std::string& word = argv[1];
  std::vector<std::string> rest(argv.begin() + 2, argv.end());

  if (word == "login") {
    runLogin(std::move(rest));
  } else if (word == "tunnel") {
    return runTunnel(std::move(rest));
  } else if (word == "up") {
    return runUp(std::move(rest));
  } else if (word == "listen") {
    return runListen(std::move(rest));
  } else if (word == "sign") {
    return runSign(std::move(rest));
  } else if (word == "replay") {
    return runReplay(std::move(rest));
  } else if (word == "export") {
    return runExport(std::move(rest));
  } else if (word == "inspect") {
    return runInspect(std::move(rest));
  } else if (word == "whoami" || word == "status") {
    runWhoami(std::move(rest));
  } else if (word == "help" && !rest.empty()) {
    // A command's own help beside the usage text, which any other word still gets.
    if (auto text = commandHelp(rest.front())) {
      writeOut(*text);
    } else {
      printHelp();
      writeErr(didYouMean(closestMatch(rest.front(), commandWords())));
    }
  } else if (word == "-h" || word == "help" || word == "--help") {
    printHelp();
  } else if (word == "-v" || word == "version" || word == "--version") {
    writeOut(versionLine());
  } else {
    writeErr(unknownCommandMessage(word));
    printHelp();
    writeErr(didYouMean(closestMatch(word, commandWords())));
    return 1;
  }
  return 0;
}

} // namespace tarn::cli
