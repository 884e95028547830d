/*
 * Factories that fill in a Behaviour by value; fields they leave alone keep the defaults of the
 * struct.
 */
#include "tools/hostile-server/behaviour.h"

namespace hostile {

Behaviour Behaviour::Answer(int status, std::string reason, Headers headers, std::string body) {
  Behaviour b;
  b.kind = Kind::kAnswer;
  b.status = status;
  b.reason = std::move(reason);
  b.headers = std::move(headers);
  b.body = std::move(body);
  return b;
}

Behaviour Behaviour::Redirect(int status, std::string location) {
  // A status outside the four listed ones, 302 included, gets the reason "Found".
  const char* reason = status == 301   ? "Moved Permanently"
                       : status == 303 ? "See Other"
                       : status == 307 ? "Temporary Redirect"
                       : status == 308 ? "Permanent Redirect"
                                       : "Found";
  return Answer(status, reason, {{"Location", std::move(location)}}, "");
}

// With the name, separator and line end, the line sent is `length` + 12 bytes.
Behaviour Behaviour::HugeHeaderLine(std::size_t length) {
  return Answer(200, "OK",
                {{"Content-Type", "application/json"}, {"X-Filler", std::string(length, 'h')}},
                "{}");
}

// Set size, fill or interval on the returned value when the defaults do not suit.
Behaviour Behaviour::Of(Kind kind, Headers headers, std::string body) {
  Behaviour b;
  b.kind = kind;
  b.headers = std::move(headers);
  b.body = std::move(body);
  return b;
}

}  // namespace hostile
