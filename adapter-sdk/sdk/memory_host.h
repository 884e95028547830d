// An in-memory adapter host: runs a run function on a record without a state
// file, a command line or a process exit, and keeps what it logged.
//
//   sdk::MemoryHost<State> host(State{...});
//   host.Run(run);
//   EXPECT_EQ(host.ExitCode(), 0);
//   EXPECT_EQ(host.State().Stages, ...);
//   EXPECT_EQ(host.LogLines(), ...);
//
// Not thread-safe: use one host from one test thread (the run function may
// start threads of its own, as in production).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "adapter-sdk/sdk/adapter.h"
#include "goutils/log/capture.h"

namespace sdk {

template <class T>
class MemoryHost final : public AdapterSDK<T> {
 public:
  // A host whose root record holds `data` and nothing else. Log entries made
  // during Run carry the field "logger" = name.
  explicit MemoryHost(T data = T{}, std::string name = "test") : capture_(std::move(name)) {
    state_.Data = std::make_shared<T>(std::move(data));
  }

  // The root record: data, schema, types, adapters, stages.
  stateFile<T>& State() { return state_; }
  const stateFile<T>& State() const { return state_; }
  T& Data() { return *state_.Data; }

  // Calls `run` with the root record and its data record while a capturing
  // logger is the process-wide logger, and keeps the returned code. An
  // exception escaping `run` is logged and gives code 1, as in production.
  void Run(RunFn<T> run) override {
    if (!state_.Data) state_.Data = std::make_shared<T>();
    goutils::log::ScopedGlobalLogger installed(capture_.logger());
    exit_code_ = detail::CallRun([&] { return run(state_, *state_.Data); });
  }

  // The code of the last Run, or nullopt before the first.
  std::optional<int> ExitCode() const { return exit_code_; }

  // What was logged during Run: one message per entry (without one trailing
  // line feed), or the entries with their levels and fields.
  std::vector<std::string> LogLines() const { return capture_.Lines(); }
  std::vector<goutils::log::CapturedEntry> LogEntries() const { return capture_.Entries(); }

  // The state file the production frame would write for the current record,
  // or the error its save would report (an adapter entry that is not JSON).
  goutils::errors::Result<std::string> Document() const { return stateDocument(state_); }

 private:
  stateFile<T> state_;
  goutils::log::CaptureLogger capture_;
  std::optional<int> exit_code_;
};

}  // namespace sdk
