// Request-body encoders chosen by media type.
//
// The encoder table is built during process start-up and only read after
// that, from any number of threads; the encoders hold no state.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "adapter-sdk/apiclient/value.h"
#include "goutils/errors/errors.h"

namespace apiclient {

class requestBodyEncoder {
 public:
  virtual ~requestBodyEncoder() = default;
  // A new buffer holding the encoded body, owned by the caller.
  virtual goutils::errors::Result<std::string> Encode(const AnyValue& value) const = 0;
};

// Compact JSON followed by one line feed.
class jsonEncoder : public requestBodyEncoder {
 public:
  goutils::errors::Result<std::string> Encode(const AnyValue& value) const override;
};

// The form encoding of a std::map<std::string, std::string>.
class xWwwFormUrlEncoder : public requestBodyEncoder {
 public:
  goutils::errors::Result<std::string> Encode(const AnyValue& value) const override;
};

// The encoder table, keyed by the exact text of a media type.
extern const std::map<std::string, std::shared_ptr<const requestBodyEncoder>, std::less<>> requestBodyEncoders;

// Encodes `value` with the encoder kept for exactly `media_type`.
goutils::errors::Result<std::string> encodeReqBody(const AnyValue& value, std::string_view media_type);

}  // namespace apiclient
