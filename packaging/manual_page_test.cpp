// The manual page documents the options that the program's usage text lists:
// the same names, the same value arguments and the same defaults, in its
// OPTIONS section and in its SYNOPSIS. Both sides are parsed: the usage text of
// the built program's -h and the troff source of the page. The page also has
// every section a user looks for, quotes what the program really prints where
// it quotes it, its example state file works against the simulator, and the
// built page renders without a warning within 80 columns.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapter-sdk/sdk/testdata/process.h"
#include "adapter-sdk/sdk/testdata/temp_dir.h"
#include "tools/corvane-sim/sim_process.h"

namespace {

struct Option {
  bool takesValue = false;
  std::string defaultValue;  // empty when none is shown
  bool operator==(const Option&) const = default;
};
using Options = std::map<std::string, Option>;

std::ostream& operator<<(std::ostream& os, const Option& o) {
  return os << (o.takesValue ? "value" : "switch") << " default=\"" << o.defaultValue << "\"";
}

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The default shown as ` (default "…")` in a description, with the quoting's
// \" and \\ undone; empty when there is none.
std::string DefaultIn(std::string_view description) {
  constexpr std::string_view kOpen = "(default \"";
  const std::size_t at = description.find(kOpen);
  if (at == std::string_view::npos) return "";
  std::string value;
  for (std::size_t i = at + kOpen.size(); i < description.size(); ++i) {
    if (description[i] == '"') return description.substr(i + 1).starts_with(')') ? value : "";
    if (description[i] == '\\' && i + 1 < description.size()) ++i;
    value += description[i];
  }
  return "";
}

// The option parser's usage text: a head line "  --name" (with " string" for
// a text option) and a description line "    \t…" for each option.
Options ParseUsage(std::string_view usage) {
  Options options;
  std::string current;
  for (const auto& line : Lines(usage)) {
    const std::size_t name = line.find_first_not_of(" -");
    if (line.starts_with("  -") && name != std::string::npos) {
      const std::string head = line.substr(name);
      const std::size_t blank = head.find(' ');
      current = head.substr(0, blank);
      options[current].takesValue =
          blank != std::string::npos && head.substr(blank + 1) == "string";
    } else if (line.starts_with("    \t") && !current.empty()) {
      options[current].defaultValue = DefaultIn(line);
    }
  }
  return options;
}

// Text with the troff escapes that the page uses replaced by what they print:
// font changes and the non-printing \& and \% print nothing.
std::string Unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char c = s[++i];
    if (c == '-') {
      out += '-';
    } else if (c == 'e') {
      out += '\\';
    } else if (c == 'f') {
      ++i;  // one-letter font name
    } else if (c == '(') {
      const std::string_view name = s.substr(i + 1, 2);
      out += name == "dq" || name == "lq" || name == "rq" ? "\"" : name == "aq" ? "'" : "?";
      i += 2;
    } else if (c != '&' && c != '%') {
      out += c;
    }
  }
  return out;
}

// The text of one source line: a font macro's arguments joined (without
// blanks for the alternating ones such as .BR, with blanks for .B and .I), a
// plain line as it is, other requests and comments nothing.
std::string LineText(const std::string& line) {
  if (!line.starts_with('.')) return Unescape(line);
  const std::size_t end = line.find(' ');
  const std::string macro = line.substr(1, end == std::string::npos ? end : end - 1);
  static const std::vector<std::string> alternating = {"BR", "RB", "BI", "IB", "IR", "RI"};
  const bool alternates =
      std::find(alternating.begin(), alternating.end(), macro) != alternating.end();
  if (!alternates && macro != "B" && macro != "I") return "";
  std::vector<std::string> args;
  for (std::size_t i = end == std::string::npos ? line.size() : end; i < line.size();) {
    if (line[i] == ' ') {
      ++i;
    } else if (line[i] == '"') {
      const std::size_t close = line.find('"', i + 1);
      args.push_back(line.substr(i + 1, close == std::string::npos ? close : close - i - 1));
      i = close == std::string::npos ? line.size() : close + 1;
    } else {
      const std::size_t blank = std::min(line.find(' ', i), line.size());
      args.push_back(line.substr(i, blank - i));
      i = blank;
    }
  }
  std::string text;
  for (const auto& a : args) {
    if (!alternates && !text.empty()) text += ' ';
    text += a;
  }
  return Unescape(text);
}

// The source lines of one .SH section (its heading without quotes).
std::vector<std::string> Section(std::string_view page, std::string_view heading) {
  std::vector<std::string> lines;
  bool inside = false;
  for (const auto& line : Lines(page)) {
    if (line.starts_with(".SH ")) {
      std::string name = line.substr(4);
      std::erase(name, '"');
      inside = name == heading;
    } else if (inside) {
      lines.push_back(line);
    }
  }
  return lines;
}

// One way of writing an option: "--name" or "--name value" (the value one
// lower-case word). Anything else, "-h" for one, names no option.
std::optional<std::pair<std::string, Option>> ParseForm(std::string_view form) {
  if (!form.starts_with("--")) return std::nullopt;
  const std::size_t blank = form.find(' ');
  const std::string_view name = form.substr(2, blank == std::string_view::npos ? blank : blank - 2);
  const std::string_view value = blank == std::string_view::npos ? "" : form.substr(blank + 1);
  const auto word = [](std::string_view w, std::string_view allowed) {
    return !w.empty() && std::islower(static_cast<unsigned char>(w[0])) &&
           w.find_first_not_of(allowed) == std::string_view::npos;
  };
  if (!word(name, "abcdefghijklmnopqrstuvwxyz0123456789-")) return std::nullopt;
  if (!value.empty() && !word(value, "abcdefghijklmnopqrstuvwxyz-")) return std::nullopt;
  return std::pair{std::string(name), Option{!value.empty(), ""}};
}

// The forms of a tag separated by ", ", such as "-h, --help".
std::vector<std::string_view> Split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + separator.size();
  }
}

// The OPTIONS section: each .TP entry's tag line names options, and its body
// (up to the next .TP, .PP or the section's end) may show a default.
Options ParseManOptions(std::string_view page) {
  Options options;
  const auto lines = Section(page, "OPTIONS");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] != ".TP" || i + 1 == lines.size()) continue;
    const std::string tag = LineText(lines[++i]);
    std::string body;
    for (std::size_t j = i + 1; j < lines.size() && lines[j] != ".TP" && lines[j] != ".PP"; ++j) {
      body += LineText(lines[j]) + ' ';
    }
    for (const auto form : Split(tag, ", ")) {
      if (auto option = ParseForm(form)) {
        option->second.defaultValue = DefaultIn(body);
        options.insert(*std::move(option));
      }
    }
  }
  return options;
}

// The SYNOPSIS section's bracketed options, "[--stage name]" or "[--debug]";
// the forms outside brackets (such as --help) are listed with the value true
// in `bare`.
Options ParseManSynopsis(std::string_view page, std::map<std::string, bool>* bare = nullptr) {
  std::string text;
  for (const auto& line : Section(page, "SYNOPSIS")) text += LineText(line) + ' ';
  Options options;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t open = text.find('[', at);
    const std::size_t next = std::min(open, text.size());
    if (bare != nullptr) {
      for (const auto word : Split(std::string_view(text).substr(at, next - at), " ")) {
        if (auto option = ParseForm(word)) (*bare)[option->first] = true;
      }
    }
    if (open == std::string::npos) break;
    const std::size_t close = std::min(text.find(']', open), text.size());
    if (auto option = ParseForm(std::string_view(text).substr(open + 1, close - open - 1))) {
      options.insert(*std::move(option));
    }
    at = close + 1;
  }
  return options;
}

// The headings of the page's .SH sections, in order, without quotes.
std::vector<std::string> Headings(std::string_view page) {
  std::vector<std::string> headings;
  for (const auto& line : Lines(page)) {
    if (!line.starts_with(".SH ")) continue;
    std::string name = line.substr(4);
    std::erase(name, '"');
    headings.push_back(name);
  }
  return headings;
}

// The tag lines of the .TP entries of one section, as text.
std::vector<std::string> Tags(std::string_view page, std::string_view heading) {
  std::vector<std::string> tags;
  const auto lines = Section(page, heading);
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i] == ".TP") tags.push_back(LineText(lines[++i]));
  }
  return tags;
}

// The text of the .EX blocks of one section, one string per block, its lines
// ended by line feeds.
std::vector<std::string> ExampleBlocks(std::string_view page, std::string_view heading) {
  std::vector<std::string> blocks;
  bool inside = false;
  for (const auto& line : Section(page, heading)) {
    if (line == ".EX") {
      inside = true;
      blocks.emplace_back();
    } else if (line == ".EE") {
      inside = false;
    } else if (inside) {
      blocks.back() += LineText(line) + '\n';
    }
  }
  return blocks;
}

// Runs of white space as one blank, so that text can be compared across the
// source's line breaks.
std::string Squeeze(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const bool blank = std::isspace(static_cast<unsigned char>(c)) != 0;
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out += blank ? ' ' : c;
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The text of the OPTIONS entry whose tag names `--name`, its lines joined.
std::string OptionEntry(std::string_view page, std::string_view name) {
  const auto lines = Section(page, "OPTIONS");
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i] != ".TP") continue;
    const std::string tag = LineText(lines[i + 1]);
    if (tag != "--" + std::string(name) && !tag.starts_with("--" + std::string(name) + " ")) {
      continue;
    }
    std::string body;
    for (std::size_t j = i + 2; j < lines.size() && lines[j] != ".TP" && lines[j] != ".PP"; ++j) {
      body += LineText(lines[j]) + ' ';
    }
    return Squeeze(body);
  }
  return "";
}

// The description line of option `name` in a usage text, without its indent.
std::string UsageDescription(std::string_view usage, std::string_view name) {
  const auto lines = Lines(usage);
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    const std::string head = "  --" + std::string(name);
    if ((lines[i] == head || lines[i].starts_with(head + " ")) &&
        lines[i + 1].starts_with("    \t")) {
      return lines[i + 1].substr(5);
    }
  }
  return "";
}

// Whether `text` has the shape `shape`: a 9 there stands for any digit, every
// other character for itself.
bool HasShape(std::string_view text, std::string_view shape) {
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
    if (shape[i] == '9' ? !digit : text[i] != shape[i]) return false;
  }
  return true;
}

// The number of characters (UTF-8 code points) of a line.
std::size_t Columns(std::string_view line) {
  return static_cast<std::size_t>(std::count_if(line.begin(), line.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// The page's troff source; a test fails when it cannot be read.
std::string PageSource() {
  const std::string page = sdktest::ReadAll(MANUAL_PAGE_SOURCE);
  EXPECT_FALSE(page.empty()) << "cannot read " << MANUAL_PAGE_SOURCE;
  return page;
}

// The usage text of the built program, which must exit 0 after printing it.
Options BuiltUsage() {
  const auto result = sdktest::RunProcess({CORVANE_WAITER_BINARY, "-h"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(result.err.starts_with(std::string("Usage of ") + CORVANE_WAITER_BINARY + ":\n"))
      << result.err;
  return ParseUsage(result.err);
}

TEST(ManualPage, OptionsSectionMatchesTheUsageText) {
  Options expected = BuiltUsage();
  ASSERT_FALSE(expected.empty());
  expected["help"] = Option{};  // the parser's own -h/--help, which the usage text does not list
  EXPECT_EQ(ParseManOptions(PageSource()), expected);
}

TEST(ManualPage, SynopsisMatchesTheUsageText) {
  Options expected = BuiltUsage();
  ASSERT_FALSE(expected.empty());
  for (auto& [name, option] : expected) option.defaultValue.clear();  // the synopsis shows none
  std::map<std::string, bool> bare;
  EXPECT_EQ(ParseManSynopsis(PageSource(), &bare), expected);
  EXPECT_EQ(bare, (std::map<std::string, bool>{{"help", true}}));
}

TEST(ManualPage, HasEverySectionInOrder) {
  EXPECT_EQ(Headings(PageSource()),
            (std::vector<std::string>{"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS",
                                      "THE STATE FILE", "LOG", "ENVIRONMENT", "LIMITS", "SIGNALS",
                                      "FILES", "EXAMPLES", "SEE ALSO"}));
}

TEST(ManualPage, FilesNameTheTrustStoreAndTheUserReadme) {
  EXPECT_EQ(Tags(PageSource(), "FILES"),
            (std::vector<std::string>{"/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/certs",
                                      "/usr/share/doc/corvane-waiter/README.md"}));
}

TEST(ManualPage, SignalsNameEverySignalTheProgramHandles) {
  EXPECT_EQ(Tags(PageSource(), "SIGNALS"),
            (std::vector<std::string>{"SIGTERM, SIGINT", "SIGPIPE", "SIGXFSZ"}));
}

TEST(ManualPage, SeeAlsoNamesCurlAndTheUserReadme) {
  std::string text;
  for (const auto& line : Section(PageSource(), "SEE ALSO")) text += LineText(line) + ' ';
  EXPECT_NE(text.find("curl(1)"), std::string::npos) << text;
  EXPECT_NE(text.find("/usr/share/doc/corvane-waiter/README.md"), std::string::npos) << text;
}

TEST(ManualPage, LogSectionShowsTheThreeForms) {
  const std::string page = PageSource();
  EXPECT_EQ(Tags(page, "LOG"),
            (std::vector<std::string>{"plain messages (the default)", "console lines (--new-log)",
                                      "JSON lines (--new-log --json-log)"}));
  const auto samples = ExampleBlocks(page, "LOG");
  ASSERT_EQ(samples.size(), 3u);
  // The console and JSON samples are folded over lines; joined again, each is
  // one line of the form the logger writes.
  std::vector<std::string> joined;
  for (std::string sample : samples) {
    ASSERT_TRUE(sample.ends_with('\n')) << sample;
    sample.pop_back();
    std::erase(sample, '\n');
    joined.push_back(sample);
  }
  EXPECT_EQ(joined[0], "the wait for tests was interrupted");
  // The times have the logger's shape; everything else is the logger's text.
  constexpr std::string_view kTime = "9999-99-99 99:99:99.9999 UTC";
  EXPECT_TRUE(
      HasShape(joined[1],
               std::string(kTime) + " [Corvane Waiter] ERROR: the wait for tests was interrupted"))
      << joined[1];
  EXPECT_TRUE(HasShape(joined[2],
                       "{\"level\":\"error\",\"logger\":\"Corvane Waiter\",\"msg\":\"the wait for "
                       "tests was interrupted\",\"time\":\"" +
                           std::string(kTime) + "\"}"))
      << joined[2];
}

// The usage text describes --new-log in words of its own; the page quotes
// them rather than contradicting them.
TEST(ManualPage, NewLogEntryQuotesTheUsageText) {
  const auto usage = sdktest::RunProcess({CORVANE_WAITER_BINARY, "-h"});
  ASSERT_EQ(usage.exitCode, 0) << usage.err;
  const std::string said = UsageDescription(usage.err, "new-log");
  ASSERT_FALSE(said.empty()) << usage.err;
  const std::string entry = OptionEntry(PageSource(), "new-log");
  EXPECT_NE(entry.find("\"" + said + "\""), std::string::npos) << entry;
}

// --model ends with an error for this program; the page quotes that error.
TEST(ManualPage, ModelEntryQuotesWhatTheProgramPrints) {
  sdktest::TempDir dir;
  const auto r = sdktest::RunProcess({CORVANE_WAITER_BINARY, "--model", dir.Path("state.json")});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  ASSERT_FALSE(r.out.empty());
  std::string line = r.out;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  EXPECT_EQ(line.find('\n'), std::string::npos) << r.out;
  const std::string entry = OptionEntry(PageSource(), "model");
  EXPECT_NE(entry.find(line), std::string::npos) << entry;
  EXPECT_FALSE(std::filesystem::exists(dir.Path("state.json")));
}

// The whole state file of EXAMPLES, pointed at the simulator over HTTPS and
// given the simulator's token, is a state file the waiter completes; the CA
// comes in through SSL_CERT_FILE as the page's private-CA example shows.
TEST(ManualPage, ExampleStateFileWorksAgainstTheSimulator) {
  const std::string page = PageSource();
  std::string state;
  for (const auto& block : ExampleBlocks(page, "EXAMPLES")) {
    if (block.starts_with("{")) state = block;
  }
  ASSERT_FALSE(state.empty()) << "no state file among the examples";
  const std::string kServer = "https://corvane.example.com";
  const std::string kTokenSlot = "<token>";
  ASSERT_NE(state.find("\"" + kServer + "\""), std::string::npos) << state;
  ASSERT_NE(state.find("\"" + kTokenSlot + "\""), std::string::npos) << state;

  corvane_sim::SimOptions opts;
  opts.scenarios = R"({"tests": {"1001": [{"state": "COMPLETED"}]}})";
  opts.token_file = "manual-page-example-token";
  opts.https = true;
  auto sim = corvane_sim::SimProcess::Start(opts);
  ASSERT_TRUE(sim.has_value()) << sim.error().Text();
  state.replace(state.find(kServer), kServer.size(), (*sim)->BaseUrl());
  state.replace(state.find(kTokenSlot), kTokenSlot.size(), opts.token_file);

  sdktest::TempDir dir;
  const std::string path = dir.Write("state.json", state);
  const auto r = sdktest::RunProcess({CORVANE_WAITER_BINARY, "--stage", "wait", path},
                                     {{"SSL_CERT_FILE", (*sim)->CaFile()}});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("test with assessment type \"SAST\" and id \"1001\" completed successfully"),
            std::string::npos)
      << r.out;
  const std::string written = sdktest::ReadAll(path);
  EXPECT_NE(written.find("\"completed\": true"), std::string::npos) << written;
}

#ifdef MAN_PROGRAM
// The built page (version filled in) as man shows it: no warning of any
// groff category, every section heading, no line wider than 80 columns.
TEST(ManualPage, BuiltPageRendersWithoutAWarningIn80Columns) {
  const auto r = sdktest::RunProcess(
      {MAN_PROGRAM, "--warnings=w", "-E", "UTF-8", "-l", BUILT_MANUAL_PAGE},
      {{"LC_ALL", "C.UTF-8"}, {"MANWIDTH", "80"}, {"MANPAGER", "cat"}, {"PAGER", "cat"}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto lines = Lines(r.out);
  for (const auto& heading : Headings(PageSource())) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), heading), lines.end()) << heading;
  }
  for (const auto& line : lines) EXPECT_LE(Columns(line), 80u) << line;
  EXPECT_EQ(r.out.find("@PROJECT_VERSION@"), std::string::npos);
}
#endif

TEST(ManualPageParsers, UsageText) {
  const std::string usage =
      "Usage of prog:\n"
      "  --alpha\n"
      "    \tA switch.\n"
      "  --beta-two string\n"
      "    \tA text option. (default \"say \\\"hi\\\"\")\n"
      "  --gamma string\n"
      "    \tNo default shown.\n";
  EXPECT_EQ(
      ParseUsage(usage),
      (Options{{"alpha", {false, ""}}, {"beta-two", {true, "say \"hi\""}}, {"gamma", {true, ""}}}));
}

// Each page fixture is parsed into exactly the options it documents, so an
// option that is missing, has gained or lost its value, or shows another
// default makes the comparison with the usage text fail.
TEST(ManualPageParsers, OptionsSection) {
  struct Case {
    const char* name;
    const char* page;
    Options want;
  };
  const Case cases[] = {
      {"switch, value option, alias and default",
       ".SH OPTIONS\n"
       "Intro with \\-\\-notanentry.\n"
       ".TP\n.B \\-\\-dry\\-run\nDo nothing.\n"
       ".TP\n.BI \\-\\-name \" name\"\nThe name\n(default \\(dqCorvane Waiter\\(dq).\n"
       ".TP\n.BR \\-h \", \" \\-\\-help\nHelp.\n",
       {{"dry-run", {false, ""}}, {"name", {true, "Corvane Waiter"}}, {"help", {false, ""}}}},
      {"a value written in italics after the bold name",
       ".SH OPTIONS\n.TP\n\\fB\\-\\-stage\\fP \\fIname\\fP\nStage.\n",
       {{"stage", {true, ""}}}},
      {"a paragraph ends an entry: its default is not the entry's",
       ".SH OPTIONS\n.TP\n.B \\-\\-debug\nDebug.\n.PP\nSee (default \\(dqx\\(dq).\n",
       {{"debug", {false, ""}}}},
      {"entries of other sections are not options",
       ".SH \"EXIT STATUS\"\n.TP\n.B \\-\\-early\n.SH OPTIONS\n.TP\n.B \\-\\-debug\nD.\n"
       ".SH SIGNALS\n.TP\n.B \\-\\-late\n",
       {{"debug", {false, ""}}}},
      {"no OPTIONS section", ".SH NAME\nx \\- y\n", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseManOptions(c.page), c.want) << c.name;
  }
}

TEST(ManualPageParsers, Synopsis) {
  const std::string page =
      ".SH SYNOPSIS\n.B prog\n.RB [ \\-\\-debug ]\n.RB [ \\-\\-stage\n.IR name ]\n"
      ".I state\\-file\n.br\n.B prog\n.B \\-\\-help\n.SH DESCRIPTION\n.RB [ \\-\\-other ]\n";
  std::map<std::string, bool> bare;
  EXPECT_EQ(ParseManSynopsis(page, &bare),
            (Options{{"debug", {false, ""}}, {"stage", {true, ""}}}));
  EXPECT_EQ(bare, (std::map<std::string, bool>{{"help", true}}));
}

TEST(ManualPageParsers, TagsAndExampleBlocks) {
  const std::string page =
      ".SH FILES\n.TP\n.I /etc/x\\-y\nText.\n.TP\n.B /z\n.SH EXAMPLES\nIntro.\n.PP\n.RS\n.EX\n"
      "{\n  \"a\": \"b\\-c\"\n}\n.EE\n.RE\n.EX\nprog \\e\n.EE\n.SH \"SEE ALSO\"\n.TP\n.B other\n";
  EXPECT_EQ(Tags(page, "FILES"), (std::vector<std::string>{"/etc/x-y", "/z"}));
  EXPECT_EQ(ExampleBlocks(page, "EXAMPLES"),
            (std::vector<std::string>{"{\n  \"a\": \"b-c\"\n}\n", "prog \\\n"}));
  EXPECT_EQ(Headings(page), (std::vector<std::string>{"FILES", "EXAMPLES", "SEE ALSO"}));
}

TEST(ManualPageParsers, OptionEntryAndUsageDescription) {
  const std::string page =
      ".SH OPTIONS\n.TP\n.B \\-\\-new\\-log\nSays \\(lqA  thing\\(rq\nhere.\n.PP\n.TP\n"
      ".BI \\-\\-name \" name\"\nName.\n";
  EXPECT_EQ(OptionEntry(page, "new-log"), "Says \"A thing\" here.");
  EXPECT_EQ(OptionEntry(page, "name"), "Name.");
  EXPECT_EQ(OptionEntry(page, "new"), "");
  const std::string usage =
      "Usage of p:\n  --name string\n    \tSet it.\n  --new-log\n    \tA temporary option.\n";
  EXPECT_EQ(UsageDescription(usage, "new-log"), "A temporary option.");
  EXPECT_EQ(UsageDescription(usage, "name"), "Set it.");
  EXPECT_EQ(UsageDescription(usage, "new"), "");
}

TEST(ManualPageParsers, ColumnsCountCharactersNotBytes) {
  EXPECT_EQ(Columns("abc"), 3u);
  EXPECT_EQ(Columns("\xE2\x80\x9C"
                    "a\xE2\x80\x9D"),
            3u);  // “a”
  EXPECT_EQ(Squeeze("  a \n b  "), "a b");
  EXPECT_TRUE(HasShape("at 12:05", "at 99:99"));
  EXPECT_FALSE(HasShape("at 1x:05", "at 99:99"));
  EXPECT_FALSE(HasShape("at 12:05 ", "at 99:99"));
}

}  // namespace
