#include "adapter-sdk/sdk/adapter.h"

#include <exception>
#include <mutex>
#include <vector>

#include "adapter-sdk/sdk/simple_writer.h"
#include "adapter-sdk/sdk/usage_writer.h"
#include "goutils/cliopt/cliopt.h"
#include "goutils/log/exported.h"
#include "goutils/log/writer.h"

namespace sdk {

namespace {

// The record ReadOrvendOptions reads: only data.orvend.log is looked at.
struct OrvendOptionFile {
  OrvendOption Data;
};

const goutils::json::Record<OrvendOptionFile>& JsonRecord(const OrvendOptionFile*) {
  static const auto r = goutils::json::Record<OrvendOptionFile>("sdk.OrvendOptionFile")
                            .Field("Data", &OrvendOptionFile::Data, "data", "");
  return r;
}

ByteWriter FdWriter(int fd) {
  return [fd](std::string_view data) { return goutils::platform::WriteAll(fd, data); };
}

}  // namespace

const goutils::errors::Error& ErrArgumentNotFound() {
  static const goutils::errors::Error err("the requested argument/value was not found");
  return err;
}

std::vector<goutils::log::Level> simpleWriter::Levels() const { return goutils::log::AllLevels(); }

goutils::errors::Status simpleWriter::Fire(const goutils::log::Entry& entry) {
  if (!w) return std::nullopt;
  const std::string& m = entry.message;
  if (!m.empty() && m.back() == '\n') return w(m);
  std::string line;
  line.reserve(m.size() + 1);
  line.append(m);
  line.push_back('\n');
  return w(line);
}

// Turns "  -debug" into "  --debug". Only the start of each call is tested, so an option line must
// begin its own write.
std::pair<std::size_t, goutils::errors::Status> appendDashWriter::Write(std::string_view p) {
  if (p.size() >= 3 && p.substr(0, 3) == "  -") {
    (void)w("  --");
    (void)w(p.substr(3));
  } else {
    (void)w(p);
  }
  // Reports the size of the input, not of the output, which can be one byte longer.
  return {p.size(), std::nullopt};
}

namespace detail {

void InstallUsageWriter() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Lives as long as the process-wide parser that writes through it.
    static appendDashWriter writer(FdWriter(goutils::platform::kStderr));
    goutils::cliopt::CommandLine().SetOutput(&writer);
  });
}

void DefineAndParseOptions(const OptionTargets& t, const std::vector<std::string>& args) {
  auto& flags = goutils::cliopt::CommandLine();
  flags.BoolVar(t.model, "model", false, "Print the schemas and types to stdout.");
  flags.BoolVar(t.debug, "debug", false, "Set the logging level to DEBUG.");
  flags.BoolVar(t.new_log, "new-log", false,
                "A temporary option, set the logs to json structure log.");
  flags.BoolVar(t.json_log, "json-log", false, "Set the logs to json structure log.");
  flags.StringVar(t.stage, "stage", "", "Set the stage of current adapter.");
  flags.StringVar(t.name, "name", t.name_default, "Set adapter name.");
  std::vector<std::string> rest;
  if (args.size() > 1) rest.assign(args.begin() + 1, args.end());
  flags.ParseOrExit(rest);
}

std::optional<OrvendOption> ReadOrvendOptions(const stateText& text) {
  OrvendOptionFile file;
  if (text.load(file)) return std::nullopt;
  return file.Data;
}

void SetUpLogger(Process& process, const std::string& name, bool new_log, bool debug,
                 bool json_log) {
  std::shared_ptr<goutils::log::Hook> hook;
  if (new_log) {
    hook = goutils::log::NewConsoleWriter(debug ? goutils::log::kDebug : goutils::log::kInfo,
                                          json_log);
  } else {
    hook = std::make_shared<simpleWriter>(FdWriter(goutils::platform::kStdout));
  }
  process.HoldingStops([&] { goutils::log::Init(name, {hook}); });
  // Only console and JSON lines have a threshold that --debug lowers.
  goutils::log::SetDebugLines(new_log && debug);
}

int CallRun(const std::function<int()>& run) {
  try {
    return run();
  } catch (const std::exception& e) {
    goutils::log::GlobalLogger().Errorf("the run function failed: %s", std::string(e.what()));
  } catch (...) {
    goutils::log::GlobalLogger().Error("the run function failed with an unknown exception");
  }
  return 1;
}

}  // namespace detail

}  // namespace sdk
