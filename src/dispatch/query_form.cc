/*
 * Builds a form body in two passes over the collected pairs: the first measures the escaped size
 * and gathers pointers to sort, the second appends the escaped text in key order.
 */
#include "dispatch/query_form.h"

#include <algorithm>

#include "common/url.h"

namespace dispatch {

void QueryForm::Add(std::string key, std::string_view value) {
  pairs_.emplace_back(std::move(key), value);
}

std::string QueryForm::Encode() const {
  std::vector<const std::pair<std::string, std::string_view>*> sorted;
  sorted.reserve(pairs_.size());
  std::size_t size = 0;
  for (const auto& pair : pairs_) {
    sorted.push_back(&pair);
    // The two extra bytes are for "=" and "&"; the last pair needs no "&", so one byte stays
    // spare: a=1 counts 4 and takes 3.
    size += EscapedSize(pair.first, Escape::kFormComponent) + 1 +
            EscapedSize(pair.second, Escape::kFormComponent) + 1;
  }
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });

  std::string body;
  body.reserve(size);
  for (const auto* pair : sorted) {
    if (!body.empty()) body += '&';
    AppendEscaped(body, pair->first, Escape::kFormComponent);
    body += '=';
    AppendEscaped(body, pair->second, Escape::kFormComponent);
  }
  return body;
}

}  // namespace dispatch
