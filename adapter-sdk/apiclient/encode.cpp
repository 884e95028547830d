/*
 * Turns a request value into body text with the encoder stored under the media type. encodeReqBody
 * looks the encoder up, runs it and adds context to its error; an unknown type fails before the
 * value is touched. The JSON entries share one encoder, and the form entry has its own.
 */
#include "adapter-sdk/apiclient/encode.h"

#include "adapter-sdk/apiclient/url.h"
#include "goutils/gofmt/gofmt.h"

namespace apiclient {

namespace errors = goutils::errors;

namespace {

// The table below copies these pointers during start-up, so they must stay defined above it.
const auto kJSON = std::make_shared<const jsonEncoder>();
const auto kForm = std::make_shared<const xWwwFormUrlEncoder>();

}  // namespace

errors::Result<std::string> jsonEncoder::Encode(const AnyValue& value) const {
  auto out = value.MarshalJSON();
  if (!out) return out;
  out->push_back('\n');
  return out;
}

errors::Result<std::string> xWwwFormUrlEncoder::Encode(const AnyValue& value) const {
  // Null means the value holds another type, which fails here instead of going out as an empty
  // form.
  const auto* map = value.As<std::map<std::string, std::string>>();
  if (map == nullptr) {
    return errors::Fail(
        errors::New("serviceapi: xWwwFormUrlEncode: value to encode must be map from string to string"));
  }
  url::Values values;
  // A form key may hold several values, but map keys are unique, so each list gets exactly one.
  for (const auto& [k, v] : *map) values[k].push_back(v);
  return url::EncodeValues(values);
}

// Parameters count in the match: "application/json; charset=utf-8" is found, the same text without
// its space is not.
const std::map<std::string, std::shared_ptr<const requestBodyEncoder>, std::less<>> requestBodyEncoders = {
    {"application/json", kJSON},
    {"application/json; charset=utf-8", kJSON},
    {"application/vnd.tm.tests-bulk-1+json", kJSON},
    {"application/vnd.tm.tests-bulk-1+json;charset=UTF-8", kJSON},
    {"application/vnd.tm.test-artifacts-1+json", kJSON},
    {"application/vnd.tm.test-actions-1+json", kJSON},
    {"application/vnd.tm.tests-1+json", kJSON},
    {"application/vnd.pm.portfolio-subitems-1+json", kJSON},
    {"application/vnd.pm.branches-1+json", kJSON},
    {"application/vnd.pm.portfolio-items-2+json", kJSON},
    {"application/x-www-form-urlencoded", kForm},
};

errors::Result<std::string> encodeReqBody(const AnyValue& value, std::string_view media_type) {
  auto it = requestBodyEncoders.find(media_type);
  if (it == requestBodyEncoders.end()) {
    return errors::Fail(errors::New(goutils::gofmt::Sprintf("Encoder not found for media type %s", media_type)));
  }
  auto out = it->second->Encode(value);
  if (!out) return errors::Fail(errors::Wrap("Error encoding data for request", out.error()));
  return out;
}

}  // namespace apiclient
