/*
 * Binds command-line options to caller-owned variables, fills those variables from an argument
 * list, and renders the usage text. Definitions land in a map keyed by name, so they must be in
 * place before parsing looks names up. Parse works on a copy of the arguments and calls ParseOne
 * until it returns false; what is left becomes Args(). ParseOrExit adds the output and the process
 * exit on top of Parse, which itself only reports. Text goes to whichever Writer is set at the
 * moment of writing.
 */
#include "goutils/cliopt/cliopt.h"

#include "goutils/gofmt/gofmt.h"
#include "goutils/platform/platform.h"

namespace goutils::cliopt {

Writer::~Writer() = default;

namespace {

class StderrWriter final : public Writer {
 public:
  std::pair<std::size_t, errors::Status> Write(std::string_view p) override {
    errors::Status st = platform::WriteAll(platform::kStderr, p);
    // Braced initializers are evaluated left to right, so st is tested before it is moved from. A
    // set Status means an error, and the count is then 0 whatever part of p went out.
    return {st ? 0 : p.size(), std::move(st)};
  }
};

Writer& DefaultOutput() {
  static StderrWriter w;
  return w;
}

// The boolean forms a switch accepts after "=".
bool ParseBool(std::string_view s, bool& out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (std::string_view t : kTrue) {
    if (s == t) {
      out = true;
      return true;
    }
  }
  for (std::string_view f : kFalse) {
    if (s == f) {
      out = false;
      return true;
    }
  }
  // No form matched: out is untouched, and ParseOne turns this into an error. The match is exact,
  // so "yes", "tRUE" and the empty string end here.
  return false;
}

// The value name and usage shown for an option: a back-quoted word in the
// usage becomes the value name (and loses its quotes); otherwise text options
// show "string" and switches nothing.
std::pair<std::string, std::string> UnquoteUsage(const std::string& usage, bool is_bool) {
  // Only the first pair of back quotes counts: "read `file` first" has them at 5 and 10 and gives
  // the name "file" and the text "read file first". A single back quote leaves the usage as it is.
  const std::size_t open = usage.find('`');
  if (open != std::string::npos) {
    const std::size_t close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      std::string text = usage.substr(0, open) + name + usage.substr(close + 1);
      return {std::move(name), std::move(text)};
    }
  }
  return {is_bool ? "" : "string", usage};
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

errors::Status FlagSet::Define(const std::string& name, Flag flag) {
  // These checks refuse names that ParseOne could never look up, since it strips the dashes and
  // cuts at "=". A refusal leaves flags_ unchanged.
  if (name.empty()) return errors::New("option name is empty");
  if (name.front() == '-') return errors::New(gofmt::Sprintf("flag %q begins with -", name));
  if (name.find('=') != std::string::npos) {
    return errors::New(gofmt::Sprintf("flag %q contains =", name));
  }
  flags_.insert_or_assign(name, std::move(flag));
  return std::nullopt;
}

errors::Status FlagSet::BoolVar(bool* target, std::string name, bool default_value,
                                std::string usage) {
  if (target == nullptr) return errors::New(gofmt::Sprintf("flag %q has no target", name));
  Flag f;
  f.is_bool = true;
  f.bool_target = target;
  f.default_text = default_value ? "true" : "false";
  f.usage = std::move(usage);
  // The target is written only after Define accepts the name, so a refused definition leaves the
  // caller's variable alone.
  if (errors::Status st = Define(name, std::move(f))) return st;
  *target = default_value;
  return std::nullopt;
}

errors::Status FlagSet::StringVar(std::string* target, std::string name, std::string default_value,
                                  std::string usage) {
  if (target == nullptr) return errors::New(gofmt::Sprintf("flag %q has no target", name));
  Flag f;
  f.string_target = target;
  // Copied, not moved: default_value is still needed for the target below.
  f.default_text = default_value;
  f.usage = std::move(usage);
  if (errors::Status st = Define(name, std::move(f))) return st;
  *target = std::move(default_value);
  return std::nullopt;
}

void FlagSet::SetOutput(Writer* w) { output_ = w; }

Writer& FlagSet::Output() const { return output_ ? *output_ : DefaultOutput(); }

void FlagSet::Write(std::string_view p) const { (void)Output().Write(p); }

std::string FlagSet::Name() const {
  // Read at each call, so a later change of the process arguments shows in the usage line.
  if (name_from_process_) {
    const auto& args = platform::Args();
    return args.empty() ? std::string() : args.front();
  }
  return name_;
}

void FlagSet::SetExitFunction(std::function<void(int)> exit_fn) { exit_fn_ = std::move(exit_fn); }

// Returns true after consuming one option with its value. False with result still kOk is an
// ordinary stop; help and errors set result first.
bool FlagSet::ParseOne(std::vector<std::string>& rest, ParseResult& result) {
  if (rest.empty()) return false;
  // A copy, because the erase calls below would invalidate a reference to the front element.
  const std::string s = rest.front();
  if (s.size() < 2 || s[0] != '-') return false;
  std::size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the options and is consumed
      rest.erase(rest.begin());
      return false;
    }
  }
  std::string name = s.substr(dashes);
  // Catches "---x" and "-=x". The return comes before the erase, so the malformed argument stays
  // in Args().
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    result = {ParseResult::Kind::kError, gofmt::Sprintf("bad flag syntax: %s", s)};
    return false;
  }
  rest.erase(rest.begin());
  bool has_value = false;
  std::string value;
  // The first "=" splits, so "stage=a=b" gives the name "stage" and the value "a=b".
  if (const std::size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }
  const auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Checked only after the lookup has failed, which lets a defined option named help or h take
    // precedence.
    if (name == "help" || name == "h") {
      result = {ParseResult::Kind::kHelp, {}};
      return false;
    }
    result = {ParseResult::Kind::kError,
              gofmt::Sprintf("flag provided but not defined: -%s", name)};
    return false;
  }
  const Flag& flag = it->second;
  if (flag.is_bool) {
    // A bare switch means true. The target is assigned only once ParseBool has succeeded.
    bool on = true;
    if (has_value && !ParseBool(value, on)) {
      result = {ParseResult::Kind::kError, gofmt::Sprintf("invalid boolean value %q for -%s: %v",
                                                          value, name, errors::New("parse error"))};
      return false;
    }
    *flag.bool_target = on;
    return true;
  }
  // "-name=" has a value, the empty one, and so does not take the next argument.
  if (!has_value && !rest.empty()) {
    value = rest.front();
    rest.erase(rest.begin());
    has_value = true;
  }
  if (!has_value) {
    result = {ParseResult::Kind::kError, gofmt::Sprintf("flag needs an argument: -%s", name)};
    return false;
  }
  *flag.string_target = std::move(value);
  return true;
}

ParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  std::vector<std::string> rest = args;
  ParseResult result;
  // Each true return has removed at least one argument, so the loop ends. Options handled before
  // an error keep their new values.
  while (ParseOne(rest, result)) {
  }
  args_ = std::move(rest);
  return result;
}

ParseResult FlagSet::ParseOrExit(const std::vector<std::string>& args) {
  ParseResult result = Parse(args);
  if (result.ok()) return result;
  if (result.kind == ParseResult::Kind::kError) Write(result.message + "\n");
  PrintUsage();
  const int code = result.kind == ParseResult::Kind::kHelp ? 0 : 2;
  if (exit_fn_) {
    exit_fn_(code);
    return result;
  }
  // No return follows: this relies on Exit not coming back.
  platform::Exit(code);
}

void FlagSet::PrintUsage() const {
  const std::string name = Name();
  Write(name.empty() ? std::string("Usage:\n") : gofmt::Sprintf("Usage of %s:\n", name));
  PrintDefaults();
}

void FlagSet::PrintDefaults() const {
  for (const auto& [name, flag] : flags_) {
    std::string b = "  -" + name;
    auto [value_name, usage] = UnquoteUsage(flag.usage, flag.is_bool);
    if (!value_name.empty()) {
      b += " ";
      b += value_name;
    }
    // A one-letter switch keeps its usage on the same line.
    if (b.size() <= 4) {
      // "  -v" is exactly 4 bytes; "  -q string" is 11 and puts its usage on the next line.
      b += "\t";
    } else {
      b += "\n    \t";
    }
    for (char c : usage) {
      if (c == '\n') {
        b += "\n    \t";
      } else {
        b.push_back(c);
      }
    }
    // A default of false or the empty string is not shown.
    const bool is_zero = flag.is_bool ? flag.default_text == "false" : flag.default_text.empty();
    if (!is_zero) {
      b += flag.is_bool ? gofmt::Sprintf(" (default %v)", flag.default_text)
                        : gofmt::Sprintf(" (default %q)", flag.default_text);
    }
    b += "\n";
    Write(b);
  }
}

FlagSet& CommandLine() {
  // Never destroyed: writers and targets bound to it may be statics of their
  // own, and the process may end while other threads still run.
  static FlagSet* set = [] {
    auto* s = new FlagSet(std::string());
    // Makes Name() ignore the empty name given above and use the process arguments.
    s->name_from_process_ = true;
    return s;
  }();
  return *set;
}

}  // namespace goutils::cliopt
