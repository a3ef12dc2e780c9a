/*
 * Defines the flags for forwarding to the local target and turns their values into ForwardOptions.
 * Four of the flags get a check that runs the same parser targetOptions uses later, so bad values
 * surface as flag errors and the second parse takes its results without testing them. Call
 * targetOptions only after the FlagSet has parsed the arguments.
 */
#include "cli/target_flags.h"

#include <cstdlib>

#include "base/base.h"
#include "cli/output.h"

namespace tarn::cli {
namespace {

// Adapts a parser to a flag check, where an empty string means accepted; the parsed value is
// dropped. The parser is captured by value because the check is run after this function has
// returned.
template <class Parse> FlagSet::Check reasonOf(Parse parse) {
  return [parse](std::string_view v) {
    auto r = parse(v);
    return r.ok() ? std::string() : r.error().text;
  };
}

} // namespace

TargetFlags defineTargetFlags(FlagSet& fs) {
  // The members are references bound to what fs returns, so they show the parsed values later
  // without being copied again.
  TargetFlags f{
      fs.addBool("insecure", "Do not verify the local target's TLS certificate (the relay's "
                             "still is)"),
      fs.addString("ca-file", "",
                   "PEM bundle to verify the local target with instead of the "
                   "system's roots"),
      fs.addString("host-header", "rewrite",
                   "Host sent to the local target: rewrite|preserve|<host[:port]>"),
      fs.addList("add-header",
                 "Header added to every forwarded request, \"Name: value\" (repeatable)"),
      fs.addList("remove-header", "Header removed from every forwarded request (repeatable)"),
      fs.addString("forward-timeout", durationText(forwarder::kForwardTimeout),
                   "Time a forward to the local target may take, e.g. 25s, 2m (0 = no limit)"),
  };
  fs.check("host-header", reasonOf([](std::string_view v) {
             // parseHostHeader writes its result into the options it is given; this scratch object
             // is there only to obtain the error.
             forwarder::ForwardOptions o;
             return forwarder::parseHostHeader(v, o);
           }));
  fs.check("add-header", reasonOf(forwarder::parseAddHeader));
  fs.check("remove-header", reasonOf(forwarder::parseRemoveHeader));
  fs.check("forward-timeout",
           reasonOf([](std::string_view v) { return parseFlagDuration(v, kMaxForwardTimeout); }));
  return f;
}

forwarder::ForwardOptions targetOptions(const TargetFlags& flags) {
  forwarder::ForwardOptions o;
  o.insecure = flags.insecure;
  // The limit must match the one in the flag's check: with a lower one here, a value that passed
  // the check could leave nothing to dereference.
  o.timeout = *parseFlagDuration(flags.forwardTimeout, kMaxForwardTimeout); // checked already
  if (!flags.caFile.empty()) {
    if (auto st = forwarder::checkCaFile(flags.caFile); !st) {
      writeErr("Error: CA file " + quote(flags.caFile) + ": " + st.error().text + "\n");
      std::exit(1);
    }
    o.caFile = flags.caFile;
  }
  (void)forwarder::parseHostHeader(flags.hostHeader, o); // checked while parsing
  for (const auto& h : flags.removeHeaders)
    o.removeHeaders.push_back(*forwarder::parseRemoveHeader(h));
  for (const auto& h : flags.addHeaders)
    o.addHeaders.push_back(*forwarder::parseAddHeader(h));
  return o;
}

} // namespace tarn::cli
