// The adapter runtime: options, host log options, logger, state file, the
// run/save/exit sequence and the --model option.
//
//   int run(sdk::SDKState<State>& state, State& data) { ...; return 0; }
//   int main(int argc, char** argv) {
//     sdk::Process process(argc, argv);
//     sdk::New<State>(process, "My Adapter", "ConfiguredExecutable")->Run(run);
//   }
//
// New and Run run on the main thread; everything here happens before the run
// function starts or after it has returned. The process object (process.h)
// outlives the adapter; a run function that needs it gets it from main's
// closure. T is any record with a JSON descriptor (goutils/json/json.h).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapter-sdk/sdk/model.h"
#include "adapter-sdk/sdk/process.h"
#include "adapter-sdk/sdk/state_file.h"
#include "goutils/errors/errors.h"
#include "goutils/json/json.h"
#include "goutils/log/logger.h"
#include "goutils/platform/platform.h"

namespace sdk {

// The run function: receives the root record as SDKState and the data record
// inside it, returns the exit code it asks for (0 for success).
template <class T>
using RunFn = std::function<int(SDKState<T>&, T&)>;

// What New returns.
template <class T>
class AdapterSDK {
 public:
  virtual ~AdapterSDK() = default;
  // Calls `run`, writes the state file back whatever the result, and ends the
  // process with run's code (1 instead of 0 when saving failed, and 1 for a
  // code outside 0..255, which an exit status cannot hold). Never returns
  // in production (only a test's exit hook or quitFn, and the in-memory host,
  // return).
  virtual void Run(RunFn<T> run) = 0;
};

// The host's log options, read from data.orvend.log of the state file.
struct logOption {
  bool Debug = false;
  bool JSONLog = false;
  bool NewLog = false;
};
struct orvend {
  logOption Log;
};
struct OrvendOption {
  sdk::orvend Orvend;
};

inline const goutils::json::Record<logOption>& JsonRecord(const logOption*) {
  static const auto r = goutils::json::Record<logOption>("sdk.logOption")
                            .Field("Debug", &logOption::Debug, "debug", "")
                            .Field("JSONLog", &logOption::JSONLog, "jsonlog", "")
                            .Field("NewLog", &logOption::NewLog, "newlog", "");
  return r;
}
inline const goutils::json::Record<orvend>& JsonRecord(const orvend*) {
  static const auto r =
      goutils::json::Record<orvend>("sdk.orvend").Field("Log", &orvend::Log, "log", "");
  return r;
}
inline const goutils::json::Record<OrvendOption>& JsonRecord(const OrvendOption*) {
  static const auto r = goutils::json::Record<OrvendOption>("sdk.OrvendOption")
                            .Field("Orvend", &OrvendOption::Orvend, "orvend", "");
  return r;
}

// The shared error value "the requested argument/value was not found".
const goutils::errors::Error& ErrArgumentNotFound();

// Non-template steps of the frame (adapter.cpp).
namespace detail {
// Installs appendDashWriter (to standard error) as the output of the
// process-wide option parser. Idempotent.
void InstallUsageWriter();

struct OptionTargets {
  bool* model;
  bool* debug;
  bool* new_log;
  bool* json_log;
  std::string* stage;
  std::string* name;
  std::string name_default;
};
// Defines the options on the process-wide option parser (model, debug,
// new-log, json-log, stage, name) and parses every argument of `args` after
// the program name. Help ends the process with 0, a bad command line with 2.
void DefineAndParseOptions(const OptionTargets& targets, const std::vector<std::string>& args);

// The host's log options from the state file's text, or nullopt when they cannot be read.
std::optional<OrvendOption> ReadOrvendOptions(const stateText& text);

// Installs the process-wide logger: console or JSON lines with newLog, else
// plain messages on standard output. No stop of `process` ends it meanwhile.
void SetUpLogger(Process& process, const std::string& name, bool new_log, bool debug,
                 bool json_log);

// Runs `run`, turning an escaping exception into a logged error and code 1.
int CallRun(const std::function<int()>& run);
}  // namespace detail

// The runtime object. Its operation fields are called through the record so
// that tests can replace them; New installs the defaults, which end the
// process and write the model through the process object's hooks.
template <class T>
struct Adapter final : AdapterSDK<T> {
  Process& process;
  stateFile<T> state;
  AdapterModel parsedModel;
  std::string defaultName;
  std::function<goutils::errors::Status(const stateFile<T>&)> saveFn;
  std::function<void(int)> quitFn;  // must not return in production
  std::function<goutils::errors::Status(stateFile<T>&)> loadFn;
  std::function<goutils::errors::Status(AdapterModel&, const T&)> parseFn;
  ByteWriter out;
  bool model = false;
  bool debug = false;
  bool newLog = false;
  bool jsonLog = false;
  std::string stage;
  std::string name;
  OrvendOption orvend;

  // The values New gives: data refers to a new, empty T; the default operations.
  Adapter(Process& process, std::string_view adapterName, std::string_view adapterType)
      : process(process),
        parsedModel(NewAdapterModel()),
        defaultName(adapterName),
        name(adapterName) {
    state.Data = std::make_shared<T>();
    parsedModel.Name = std::string(adapterName);
    parsedModel.Type = std::string(adapterType);
    saveFn = [](const stateFile<T>& s) { return Save(s); };
    quitFn = [&process](int code) { process.Exit(code); };
    loadFn = [this](stateFile<T>& s) { return LoadRoot(s); };
    parseFn = [](AdapterModel& m, const T&) {
      return parseStructTagsFromState(m, goutils::json::TypeOf<T>());
    };
    out = process.Hooks().out;
  }

  // loadFn refers to this object.
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  void initOptions() {
    detail::DefineAndParseOptions(
        detail::OptionTargets{&model, &debug, &newLog, &jsonLog, &stage, &name, defaultName},
        process.Args());
  }

  // Reads data.orvend.log directly (not through loadFn); a failure is silent.
  // The host can only switch a log setting on. The text read is kept for the
  // default loadFn, so that the file is read and checked once.
  void loadOrvendOptions() {
    text = std::make_unique<stateText>();
    auto read = detail::ReadOrvendOptions(*text);
    if (!read) return;
    orvend = *read;
    debug = debug || orvend.Orvend.Log.Debug;
    newLog = newLog || orvend.Orvend.Log.NewLog;
    jsonLog = jsonLog || orvend.Orvend.Log.JSONLog;
  }

  void initLogger() { detail::SetUpLogger(process, name, newLog, debug, jsonLog); }

  // With --model: prints the adapter model and a line feed on `out`, exit 0;
  // a generator or marshal failure is logged and exits 1.
  void handleModel() {
    if (!model) return;
    EnsureData();
    if (auto err = parseFn(parsedModel, *state.Data)) {
      goutils::log::GlobalLogger().Error(*err);
      quitFn(1);
      return;
    }
    auto text = goutils::json::MarshalIndent(parsedModel);
    if (!text) {
      goutils::log::GlobalLogger().Errorf("marshal parsed model error: %s", text.error());
      quitFn(1);
      return;
    }
    text->push_back('\n');
    (void)out(*text);
    quitFn(0);
  }

  // Loads the whole state file through loadFn; a failure is logged, exit 1.
  void load() {
    auto err = loadFn(state);
    text.reset();  // the root record holds what it needs; the run has the memory
    if (err) {
      goutils::log::GlobalLogger().Error(*err);
      quitFn(1);
      return;
    }
    EnsureData();
  }

  void Run(RunFn<T> run) override {
    EnsureData();
    process.MarkRunStarted();
    int code = detail::CallRun([&] { return run(state, *state.Data); });
    // An exit status keeps only the low byte (256 would read as success), so a
    // code outside 0..255 ends the process as a plain failure.
    if (code < 0 || code > 255) code = 1;
    if (auto err = saveFn(state)) {
      goutils::log::GlobalLogger().Error(*err);
      if (code == 0) code = 1;
    }
    quitFn(code);
  }

 private:
  // Load of the root record from the text loadOrvendOptions read, or from a
  // new read when there is none; then the check that the default saveFn can
  // write the file, so that a run whose completions could not be saved
  // does not start.
  goutils::errors::Status LoadRoot(stateFile<T>& s) {
    const std::unique_ptr<stateText> read = std::move(text);
    if (auto err = read ? read->loadLast(s) : Load(s)) return err;
    return checkStateFileWritable(statePath());
  }

  std::unique_ptr<stateText> text;

  // A state file whose data is null still gives the run function a record.
  void EnsureData() {
    if (!state.Data) state.Data = std::make_shared<T>();
  }
};

// Builds the adapter from the command line and the state file, or ends the
// process (help: 0; bad command line: 2; --model: 0 or 1; failed load: 1).
// Called once, on the main thread; `process` outlives the adapter.
template <class T>
std::shared_ptr<AdapterSDK<T>> New(Process& process, std::string_view name,
                                   std::string_view adapterType) {
  detail::InstallUsageWriter();
  auto adapter = std::make_shared<Adapter<T>>(process, name, adapterType);
  adapter->initOptions();
  adapter->loadOrvendOptions();
  adapter->initLogger();
  adapter->handleModel();
  adapter->load();
  return adapter;
}

}  // namespace sdk
