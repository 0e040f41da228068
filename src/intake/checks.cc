/*
 * Returns at the first failed test, so the order of the tests decides which message is given.
 */
#include "intake/checks.h"

namespace intake {

Result<void> CheckRequest(const SendRequest& request) {
  if (request.Region.empty()) return Fail("region is required");
  if (request.AccessKey.empty() || request.SecretKey.empty()) {
    return Fail("access_key and secret_key are required");
  }
  if (request.From.empty()) return Fail("from is required");
  if (request.To.empty()) return Fail("to is required");
  if (request.Subject.empty()) return Fail("subject is required");
  // Either body will do; only a request lacking both fails here.
  if (request.PlainContent.empty() && request.HtmlContent.empty()) {
    return Fail("content (plain or html) is required");
  }
  return {};
}

}  // namespace intake
