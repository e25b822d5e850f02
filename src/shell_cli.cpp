// The command line: -port, -no-browser and -config-dir, and -help and -version.

#include <charconv>
#include <string>
#include <vector>

#include "shell_internal.h"

namespace zelvar {

namespace {

// Turns the argument strings into a CommandLine holding an outcome and the options. One table
// drives both the parser and the usage text: an option's kind decides whether it needs a value,
// how that value is checked and how the help shows it. The kind also picks the field that is
// written, so a second option of the same kind needs a test of its name in parseCommandLine.
enum class kind { integer, boolean, text };

struct optionInfo {
  const char* name;
  kind type;
  const char* help;
};

// In the order of the usage text (alphabetical).
constexpr optionInfo kOptions[] = {
    {"config-dir", kind::text, "folder for the settings file (default: your user settings folder)"},
    {"no-browser", kind::boolean, "do not open the settings page automatically"},
    {"port", kind::integer, "port for the settings page and the /position address"},
};

const optionInfo* findOption(std::string_view name) {
  for (const auto& o : kOptions)
    if (name == o.name) return &o;
  return nullptr;
}

// The spellings of true and false that command lines commonly accept.
bool parseBool(std::string_view v, bool& out) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"})
    if (v == t) return out = true, true;
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"})
    if (v == f) return out = false, true;
  return false;
}

// A TCP port in decimal: 1 to 65535.
bool parsePort(std::string_view v, int& out) {
  // std::from_chars takes no plus sign, so one is dropped here: "+8080" gives 8080, "++80" is
  // refused.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  // Five characters at most keep the number well inside an int; leading zeros count, so "00080" is
  // 80 but "008080" is refused.
  if (v.empty() || v.size() > 5) return false;
  int n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // Parsing stops at the first non-digit, so "80a" is caught by its unread rest.
  if (ec != std::errc() || end != v.data() + v.size()) return false;
  if (n < 1 || n > 65535) return false;
  out = n;
  return true;
}

// Starts from a fresh CommandLine, so options read before the error are dropped.
CommandLine badLine(std::string error) {
  CommandLine r;
  r.outcome = CommandLine::bad;
  r.error = std::move(error);
  return r;
}

}  // namespace

// Expects the arguments without the program's name, which would be refused as unexpected. The
// first help, version or error ends the parsing; of a repeated option the last value wins.
CommandLine parseCommandLine(const std::vector<std::string>& args) {
  CommandLine r;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The Windows way of asking for help.
    if (arg == "/?") {
      r.outcome = CommandLine::help;
      return r;
    }
    if (arg == "--") {
      // The end of the options; nothing may follow, as the program takes no
      // other arguments.
      if (i + 1 < args.size()) return badLine("unexpected argument: " + args[i + 1]);
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') return badLine("unexpected argument: " + arg);
    std::string_view body(arg);
    // One dash or two mean the same. "---port" still leaves "-port" here, which the next check
    // refuses.
    body.remove_prefix(body.size() > 2 && body[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') return badLine("bad option syntax: " + arg);

    std::string_view name = body;
    std::string_view value;
    bool hasValue = false;
    // Splits at the first "=" only: "-config-dir=a=b" gives "a=b". "-port=" has a value, an empty
    // one, and so doesn't take the next argument.
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    const optionInfo* opt = findOption(name);
    if (!opt) {
      if (name == "h" || name == "help") {
        r.outcome = CommandLine::help;
        return r;
      }
      if (name == "version") {
        r.outcome = CommandLine::version;
        return r;
      }
      return badLine("unknown option: -" + std::string(name));
    }

    if (opt->type == kind::boolean) {
      // The next argument is never taken as its value: in "-no-browser false" the "false" is
      // refused as unexpected.
      bool b = true;  // a boolean alone means true
      if (hasValue && !parseBool(value, b))
        return badLine("invalid value \"" + std::string(value) + "\" for option -" + opt->name +
                       ": true or false expected");
      r.opts.noBrowser = b;
      continue;
    }

    if (!hasValue) {
      if (i + 1 >= args.size()) return badLine(std::string("option needs a value: -") + opt->name);
      // Taken whatever it looks like, even with a leading dash.
      value = args[++i];
    }
    if (opt->type == kind::integer) {
      if (!parsePort(value, r.opts.port))
        return badLine("invalid value \"" + std::string(value) + "\" for option -" + opt->name +
                       ": a port number from 1 to 65535 expected");
    } else {
      r.opts.configDir = std::string(value);
    }
  }
  return r;
}

std::string usageText() {
  std::string u = std::string("Usage: ") + kProgramId + " [options]\n\nOptions:\n";
  for (const auto& o : kOptions) {
    u += "  -";
    u += o.name;
    if (o.type == kind::integer) u += " int";
    if (o.type == kind::text) u += " string";
    u += "\n    \t";
    u += o.help;
    if (o.type == kind::integer) u += " (default " + std::to_string(kDefaultPort) + ")";
    u += "\n";
  }
  // Not in the table, so its line is added by hand.
  u += "  -version\n    \tprint the version and exit\n";
  return u;
}

std::string versionText() { return std::string(kProgramName) + " " + kVersion + "\n"; }

}  // namespace zelvar
