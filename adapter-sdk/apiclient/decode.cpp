#include "adapter-sdk/apiclient/decode.h"

#include <cstdint>
#include <span>
#include <vector>

#include "goutils/gofmt/gofmt.h"

namespace apiclient {

namespace errors = goutils::errors;

namespace {

const auto kJSON = std::make_shared<const jsonDecoder>();
const auto kPlainText = std::make_shared<const plainTextDecoder>();

// Finds where the first JSON value of a text ends, fed one piece at a time,
// so that a stream is read only as far as that value needs. It follows only
// the structure (strings, brackets, the extent of a bare scalar); whether the
// value is well-formed is the reader's affair.
class ValueEnd {
 public:
  // Scans `data` from where the last call stopped; true once the value is
  // complete, with End() just past it.
  bool Feed(std::string_view data) {
    for (; pos_ < data.size(); ++pos_) {
      const char c = data[pos_];
      switch (state_) {
        case State::kBefore:
          if (c == ' ' || c == '\t' || c == '\n' || c == '\r') break;
          if (c == '{' || c == '[') {
            state_ = State::kContainer;
            depth_ = 1;
          } else if (c == '"') {
            state_ = State::kTopString;
          } else if (IsScalarByte(c)) {
            state_ = State::kScalar;
          } else {
            return Done(pos_ + 1);  // not a value: the reader reports it
          }
          break;
        case State::kScalar:
          if (!IsScalarByte(c)) return Done(pos_);
          break;
        case State::kTopString:
        case State::kContainer:
          if (in_string_ || state_ == State::kTopString) {
            if (escaped_) {
              escaped_ = false;
            } else if (c == '\\') {
              escaped_ = true;
            } else if (c == '"') {
              if (state_ == State::kTopString) return Done(pos_ + 1);
              in_string_ = false;
            }
          } else if (c == '"') {
            in_string_ = true;
          } else if (c == '{' || c == '[') {
            ++depth_;
          } else if ((c == '}' || c == ']') && --depth_ == 0) {
            return Done(pos_ + 1);
          }
          break;
        case State::kDone:
          return true;
      }
    }
    return state_ == State::kDone;
  }
  std::size_t End() const { return end_; }

 private:
  enum class State { kBefore, kScalar, kTopString, kContainer, kDone };
  static bool IsScalarByte(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '+' ||
           c == '.';
  }
  bool Done(std::size_t end) {
    state_ = State::kDone;
    end_ = end;
    return true;
  }

  State state_ = State::kBefore;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::size_t depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
};

}  // namespace

errors::Status jsonDecoder::Decode(Reader& body, const Target& target,
                                   std::size_t max_values) const {
  // An in-memory body is decoded in place and only the value is consumed.
  if (auto* bytes = dynamic_cast<BytesReader*>(&body)) {
    std::size_t consumed = 0;
    auto err = target.DecodeJSONPrefix(bytes->Unread(), &consumed, max_values);
    bytes->Skip(consumed);
    return err;
  }
  // Any other stream is read only until the first value is complete, so
  // that what follows it stays unread (and a failure to read it is no
  // concern). A stream that can seek is read in chunks and sought back to
  // just past the value; any other is read one byte at a time, so that only
  // a bare number or literal, which ends at the byte after it, takes that
  // one byte more. The buffer is on the heap so that this frame stays small
  // on the callers' stacks (see ReadAll).
  auto* seeker = dynamic_cast<Seeker*>(&body);
  std::string data;
  ValueEnd scan;
  std::vector<char> buf(seeker != nullptr ? kReadChunk : 1);
  bool complete = false;
  while (!(complete = scan.Feed(data))) {
    auto n = body.Read(std::span<char>(buf));
    if (!n) return n.error();
    if (*n == 0) break;
    data.append(buf.data(), *n);
  }
  if (complete && seeker != nullptr && data.size() > scan.End()) {
    auto back = seeker->Seek(-static_cast<std::int64_t>(data.size() - scan.End()), kSeekCurrent);
    if (!back) return back.error();
  }
  return target.DecodeJSONPrefix(data, nullptr, max_values);
}

errors::Status plainTextDecoder::Decode(Reader& body, const Target& target,
                                        std::size_t /*max_values*/) const {
  auto data = ReadAll(body);
  if (!data) return data.error();
  switch (target.kind()) {
    case Target::Kind::kText:
      *target.text() = std::move(*data);
      return std::nullopt;
    case Target::Kind::kValue:
      *target.value() = goutils::json::Value(std::move(*data));
      return std::nullopt;
    default:
      return errors::New("The result argument must be a pointer to an interface");
  }
}

const std::map<std::string, std::shared_ptr<const responseDecoder>, std::less<>> responseDecoders = {
    {"application/json", kJSON},
    {"application/vnd.api+json", kJSON},
    {"application/vnd.quarvenix.user-4+json", kJSON},
    {"application/vnd.quarvenix.project-detail-4+json", kJSON},
    {"application/vnd.quarvenix.project-detail-5+json", kJSON},
    {"application/vnd.quarvenix.bill-of-materials-6+json", kJSON},
    {"application/vnd.quarvenix.bill-of-materials-7+json", kJSON},
    {"application/vnd.pm.portfolio-1+json", kJSON},
    {"application/vnd.pm.portfolio-items-1+json", kJSON},
    {"application/vnd.pm.portfolio-subitems-1+json", kJSON},
    {"application/vnd.pm.branches-1+json", kJSON},
    {"application/vnd.tm.tests-bulk-1+json", kJSON},
    {"application/vnd.tm.tests-bulk-1+json;charset=UTF-8", kJSON},
    {"application/problem+json", kJSON},
    {"application/vnd.ts.tool-1+json", kJSON},
    {"application/vnd.ts.download-descriptor-1+json", kJSON},
    {"application/vnd.tm.test-artifacts-1+json", kJSON},
    {"application/vnd.tm.test-actions-1+json", kJSON},
    {"application/vnd.tm.tests-1+json", kJSON},
    {"application/vnd.corvane-one.issue-management.issue-family-aggregation-result-paginated-list-2+json", kJSON},
    {"application/vnd.corvane-one.issue-management.issue-family-paginated-list-2+json", kJSON},
    {"application/vnd.corvane-one.issue-management.component-version-1+json", kJSON},
    {"application/vnd.corvane-one.issue-management.license-1+json", kJSON},
    {"application/vnd.corvane-one.issue-management.snippet-1+json", kJSON},
    {"application/vnd.corvane-one.issue-management.component-origin-paginated-list-1+json", kJSON},
    {"application/vnd.corvane-one.issue-management.dependency-path-paginated-list-1+json", kJSON},
    {"application/vnd.corvane.policies.issue-policy-execution-1+json", kJSON},
    {"application/vnd.corvane.policies.issue-policy-1+json", kJSON},
    {"application/vnd.github+json", kJSON},
    {"application/vnd.quarvenix.component-detail-5+json", kJSON},
    {"application/vnd.quarvenix.scan-5+json", kJSON},
    {"application/vnd.quarvenix.vulnerability-4+json", kJSON},
    {"application/vnd.pm.portfolio-items-2+json", kJSON},
    {"application/vnd.github.v3.diff", kPlainText},
    // Despite its +json name, this version of the scan answer is plain text.
    {"application/vnd.quarvenix.scan-6+json", kPlainText},
    {"text/plain", kPlainText},
    {"text/html", kPlainText},
    {"", kPlainText},
};

errors::Status decodeResp(http::Response& resp, std::string_view media_type, const Target& target,
                          std::size_t max_values) {
  auto it = responseDecoders.find(media_type);
  if (it == responseDecoders.end()) {
    return errors::New(goutils::gofmt::Sprintf("Decoder not found for response content type %s", media_type));
  }
  if (!resp.Body) {
    BytesReader empty("");
    return it->second->Decode(empty, target, max_values);
  }
  return it->second->Decode(*resp.Body, target, max_values);
}

}  // namespace apiclient
