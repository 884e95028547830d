/*
 * Each call asks the curl client factory for a handle.
 */
#include "adapter-sdk/apiclient/defaults.h"

namespace apiclient {

std::shared_ptr<http::Client> DefaultHTTPClient() { return http::NewCurlClient(); }

}  // namespace apiclient
