// How the hostile server answers one request: a kind and its parameters.
// One value type for every misbehaviour, so that tests hold their cases in
// tables; the factories below fill in the usual parameters.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace hostile {

using Headers = std::vector<std::pair<std::string, std::string>>;

enum class Kind {
  // The status line, `headers` and `body`; a Content-Length is added unless
  // `headers` frame the body themselves. The connection stays open for the
  // next request.
  kAnswer,
  // Reads the request and sends nothing; the connection stays open.
  kNeverAnswer,
  // The status line, `headers` and half a header line, then nothing.
  kStallInHeaders,
  // `headers` with a Content-Length larger than `body`, then `body`, then nothing.
  kStallInBody,
  // The status line and `headers`, then one byte of a header line every `interval`.
  kTrickleHeaders,
  // `headers` (no length: close-delimited), `body`, then one byte of `fill`
  // every `interval`.
  kTrickleBody,
  // `headers` (no length, no chunking), `body`, then `fill` until the
  // client goes away or `size` bytes of fill were sent; then the close.
  kEndlessBody,
  // Chunked: `body`, then chunks of `fill` until the client goes away or
  // `size` bytes of fill were sent; never a last chunk.
  kEndlessChunked,
  // "Content-Length: size", then `body` and `fill` up to that length.
  kDeclaredHuge,
  // Content-Encoding gzip with its Content-Length: `body` then `size` bytes
  // of `fill`, compressed.
  kGzipBomb,
  // The same in zstd.
  kZstdBomb,
};

struct Behaviour {
  Kind kind = Kind::kAnswer;
  int status = 200;
  std::string reason = "OK";
  Headers headers;   // sent in this order after the status line
  std::string body;  // the whole body, or what comes before the fill
  char fill = 'a';
  // Declared length, bytes of fill of a bomb, or the cap of an endless body.
  // An endless body is capped so that a client without a limit of its own
  // fails its test instead of exhausting the machine.
  std::uint64_t size = std::uint64_t{1} << 30;
  std::chrono::milliseconds interval{200};

  static Behaviour Answer(int status, std::string reason, Headers headers, std::string body);
  // An empty answer with `Location: location`.
  static Behaviour Redirect(int status, std::string location);
  // A 200 answer with one header line whose value is `length` bytes long.
  static Behaviour HugeHeaderLine(std::size_t length);
  // Any other kind with its status 200, `headers`, `body` and default parameters.
  static Behaviour Of(Kind kind, Headers headers = {}, std::string body = {});
};

}  // namespace hostile
