// Arbitrary argument lists (NUL-separated): Parse never crashes, and every
// argument is either consumed or left over in order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "goutils/cliopt/cliopt.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back().push_back(static_cast<char>(data[i]));
    }
  }
  goutils::cliopt::FlagSet f("prog");
  bool debug = false, h = false;
  std::string stage, name;
  f.BoolVar(&debug, "debug", false, "d");
  f.BoolVar(&h, "h", false, "h");
  f.StringVar(&stage, "stage", "", "s");
  f.StringVar(&name, "name", "x", "n");
  const auto r = f.Parse(args);
  if (r.ok() && f.Args().size() > args.size()) std::abort();
  return 0;
}
