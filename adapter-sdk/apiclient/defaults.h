// The default HTTP client handle of new API clients.
#pragma once

#include <memory>

#include "adapter-sdk/apiclient/http.h"

namespace apiclient {

// A new HTTP client handle with the platform client's defaults and nothing
// set of its own; all such handles share the process-wide connection pool.
std::shared_ptr<http::Client> DefaultHTTPClient();

}  // namespace apiclient
