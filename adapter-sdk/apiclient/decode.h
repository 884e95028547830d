// Response decoders chosen by media type.
//
// The decoder table is built during process start-up and only read after
// that, from any number of threads; the decoders hold no state.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "adapter-sdk/apiclient/http.h"
#include "adapter-sdk/apiclient/value.h"
#include "goutils/errors/errors.h"

namespace apiclient {

// The most list elements, map entries and generic values one decoded answer
// may build by default (RequestLimits::max_response_values).
inline constexpr std::size_t kMaxResponseValues =
    static_cast<std::size_t>(http::RequestLimits{}.max_response_values);

class responseDecoder {
 public:
  virtual ~responseDecoder() = default;
  // Fills `target` from the front of `body`, building at most `max_values`
  // list elements, map entries and generic values (see json::UnmarshalPrefix);
  // `body` is left holding what the decoder did not read.
  virtual goutils::errors::Status Decode(std::string_view& body, const Target& target,
                                         std::size_t max_values) const = 0;
  // The same within the default budget.
  goutils::errors::Status Decode(std::string_view& body, const Target& target) const {
    return Decode(body, target, kMaxResponseValues);
  }
};

// Reads one JSON value; data after it stays unread and is no error. An
// answer that would build more than `max_values` values fails with
// "json: the text holds more than <max_values> values".
class jsonDecoder : public responseDecoder {
 public:
  using responseDecoder::Decode;
  goutils::errors::Status Decode(std::string_view& body, const Target& target,
                                 std::size_t max_values) const override;
};

// Reads the whole body into a text target (or a json::Value, which becomes a text).
// The budget of values does not apply: a text is one value.
class plainTextDecoder : public responseDecoder {
 public:
  using responseDecoder::Decode;
  goutils::errors::Status Decode(std::string_view& body, const Target& target,
                                 std::size_t max_values) const override;
};

// The decoder table, keyed by the exact text of a media type.
extern const std::map<std::string, std::shared_ptr<const responseDecoder>, std::less<>> responseDecoders;

// Decodes the unread body of `resp` into `target` with the decoder kept for
// exactly `media_type`, within `max_values` (see responseDecoder), and marks
// what it read (Response::BodyRead). Without a decoder the body is not touched.
goutils::errors::Status decodeResp(http::Response& resp, std::string_view media_type,
                                   const Target& target,
                                   std::size_t max_values = kMaxResponseValues);

}  // namespace apiclient
