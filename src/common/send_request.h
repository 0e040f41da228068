// The eight values a request carries; each is empty when the host did not give it.
#pragma once

#include <string>

struct SendRequest {
  std::string Region;
  std::string AccessKey;
  std::string SecretKey;
  std::string From;
  std::string To;
  std::string Subject;
  std::string HtmlContent;
  std::string PlainContent;
};
