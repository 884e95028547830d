// Arbitrary format strings and quoted texts: no crash, no hang, and Quote's
// output is always printable ASCII framing with valid UTF-8 inside.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "goutils/gofmt/gofmt.h"
#include "goutils/text/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  using goutils::gofmt::Arg;
  using goutils::gofmt::ToArg;
  const std::vector<Arg> args{ToArg(in),          ToArg(-42),
                              ToArg(1.5e300),     ToArg(true),
                              ToArg(nullptr),     ToArg(goutils::gofmt::Duration{-123456789}),
                              Arg::ErrorText(in), ToArg(std::vector<std::string>{"a", "b"})};
  (void)goutils::gofmt::Format(in, args);
  (void)goutils::gofmt::WrapOperandIndex(in);
  const std::string q = goutils::gofmt::Quote(in);
  if (q.size() < 2 || q.front() != '"' || q.back() != '"' || !goutils::text::ValidUTF8(q)) {
    std::abort();
  }
  (void)goutils::text::ToLower(in);
  (void)goutils::text::EqualFold(in, goutils::text::ToUpper(in));
  return 0;
}
