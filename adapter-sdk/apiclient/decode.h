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
#include "adapter-sdk/apiclient/io.h"
#include "adapter-sdk/apiclient/value.h"
#include "goutils/errors/errors.h"

namespace apiclient {

class responseDecoder {
 public:
  virtual ~responseDecoder() = default;
  // Fills `target` from `body`.
  virtual goutils::errors::Status Decode(Reader& body, const Target& target) const = 0;
};

// The most list elements, map entries and generic values one decoded answer
// may build. The answers of the services are a few hundred bytes to some
// hundred kilobytes of JSON, well under this; it keeps what a 4 MiB body can
// become (each `{}` or `0` a node of 60 bytes and more, each list element a
// whole record) to some megabytes instead of hundreds, so that many decodes
// at once stay small whatever a server sends.
inline constexpr std::size_t kMaxResponseValues = 100'000;

// Reads one JSON value; data after it stays unread and is no error. An
// in-memory body is read in place; another stream that can seek is read in
// chunks and sought back to just past the value; any other stream is read a
// byte at a time (a bare number or literal at the top takes the byte after it).
// It builds at most kMaxResponseValues values; a larger answer fails with
// "json: the text holds more than 100000 values".
class jsonDecoder : public responseDecoder {
 public:
  goutils::errors::Status Decode(Reader& body, const Target& target) const override;
};

// Reads the whole body into a text target (or a json::Value, which becomes a text).
class plainTextDecoder : public responseDecoder {
 public:
  goutils::errors::Status Decode(Reader& body, const Target& target) const override;
};

// The decoder table, keyed by the exact text of a media type.
extern const std::map<std::string, std::shared_ptr<const responseDecoder>, std::less<>> responseDecoders;

// Decodes the body of `resp` into `target` with the decoder kept for exactly
// `media_type`. Without one the body is not touched.
goutils::errors::Status decodeResp(http::Response& resp, std::string_view media_type, const Target& target);

}  // namespace apiclient
