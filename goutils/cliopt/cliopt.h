// The command-line option parser.
//
// Options are written with one or two leading dashes. A text option takes its
// value from "=value" in the same argument or else from the next argument,
// whatever it looks like; a switch takes no separate argument and accepts
// "=1|t|T|true|TRUE|True|0|f|F|false|FALSE|False". Parsing stops at the first
// argument that does not begin with a dash, at a lone "-", and after "--"
// (which is consumed). -h, -help, --h and --help ask for the usage text unless
// an option of that name is defined.
//
// A FlagSet is not thread-safe; define and parse options on one thread, at
// start-up. Targets bound with BoolVar/StringVar must outlive the FlagSet's
// use of them, and so must a Writer given to SetOutput.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "goutils/errors/errors.h"

namespace goutils::cliopt {

// A byte stream the parser writes its messages and usage text to.
struct Writer {
  virtual ~Writer();
  // Writes `p`; returns the count written and an error, if any.
  virtual std::pair<std::size_t, errors::Status> Write(std::string_view p) = 0;
};

// The outcome of Parse. `message` is the message line (without line feed)
// for kError and empty otherwise.
struct ParseResult {
  enum class Kind { kOk, kHelp, kError };
  Kind kind = Kind::kOk;
  std::string message;

  bool ok() const noexcept { return kind == Kind::kOk; }
};

class FlagSet {
 public:
  // `name` is the program name shown in the usage line ("Usage of NAME:"),
  // or empty for a plain "Usage:".
  explicit FlagSet(std::string name);

  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Define a switch or a text option bound to `*target`, which is set to
  // `default_value` at once. A name that is empty, begins with "-" or holds
  // "=" and a null target are refused with an error. Defining a name again
  // replaces the earlier definition (target, default and usage).
  errors::Status BoolVar(bool* target, std::string name, bool default_value, std::string usage);
  errors::Status StringVar(std::string* target, std::string name, std::string default_value,
                           std::string usage);

  // Where messages and usage text go; nullptr restores the default,
  // standard error.
  void SetOutput(Writer* w);
  Writer& Output() const;

  // Parses `args` (the process arguments after the program name) and sets the
  // bound targets. Writes nothing. A target keeps its value when its option
  // fails to parse.
  ParseResult Parse(const std::vector<std::string>& args);

  // Parse; then for help write the usage text and end the process with 0, for
  // an error write the message line and the usage text and end it with 2.
  // Returns only when parsing succeeded (or when a replaced exit function
  // returns, in which case the result is handed back).
  ParseResult ParseOrExit(const std::vector<std::string>& args);

  // Writes "Usage of NAME:\n", then PrintDefaults.
  void PrintUsage() const;
  // Writes each option in ascending order of name, one write per option:
  // "  -name[ string]\n    \tusage[ (default ...)]\n".
  void PrintDefaults() const;

  // The arguments left after parsing stopped.
  const std::vector<std::string>& Args() const noexcept { return args_; }
  // The name shown in the usage line.
  std::string Name() const;

  // Replaces the function that ends the process (default platform::Exit).
  void SetExitFunction(std::function<void(int)> exit_fn);

 private:
  friend FlagSet& CommandLine();
  struct Flag {
    bool is_bool = false;
    bool* bool_target = nullptr;
    std::string* string_target = nullptr;
    std::string default_text;
    std::string usage;
  };

  errors::Status Define(const std::string& name, Flag flag);
  // Parses one option at the front of `rest`; false when parsing stops.
  bool ParseOne(std::vector<std::string>& rest, ParseResult& result);
  void Write(std::string_view p) const;

  std::string name_;
  bool name_from_process_ = false;  // the process-wide set shows Args()[0]
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> args_;
  Writer* output_ = nullptr;
  std::function<void(int)> exit_fn_;
};

// The process-wide option set; its usage line shows the program name as
// invoked (platform::Args()[0]).
FlagSet& CommandLine();

}  // namespace goutils::cliopt
