#include "adapter-sdk/apiclient/decode.h"

#include <algorithm>

#include "goutils/gofmt/gofmt.h"

namespace apiclient {

namespace errors = goutils::errors;

namespace {

const auto kJSON = std::make_shared<const jsonDecoder>();
const auto kPlainText = std::make_shared<const plainTextDecoder>();

}  // namespace

errors::Status jsonDecoder::Decode(std::string_view& body, const Target& target,
                                   std::size_t max_values) const {
  std::size_t consumed = 0;
  auto err = target.DecodeJSONPrefix(body, &consumed, max_values);
  body.remove_prefix(std::min(consumed, body.size()));
  return err;
}

errors::Status plainTextDecoder::Decode(std::string_view& body, const Target& target,
                                        std::size_t /*max_values*/) const {
  const std::string_view data = body;
  body = {};  // read to its end, whatever the target
  switch (target.kind()) {
    case Target::Kind::kText:
      target.text()->assign(data);
      return std::nullopt;
    case Target::Kind::kValue:
      *target.value() = goutils::json::Value(std::string(data));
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
  std::string_view unread = resp.UnreadBody();
  auto err = it->second->Decode(unread, target, max_values);
  resp.BodyRead = resp.Body.size() - unread.size();
  return err;
}

}  // namespace apiclient
