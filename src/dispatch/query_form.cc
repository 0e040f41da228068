/*
 * Turns key and value pairs into a sorted, escaped form body, either as one string or piece by
 * piece. Both ways take their order from Sorted() and use the same escaping, which keeps their
 * bytes identical. FormBody escapes the keys up front, then runs its own Fill once to learn the
 * size and digest. Fill keeps its progress in the caller's position, so the body can be read again
 * from a fresh one.
 */
#include "dispatch/query_form.h"

#include <algorithm>
#include <cstring>

#include "common/url.h"

namespace dispatch {

void QueryForm::Add(std::string key, std::string_view value) {
  pairs_.emplace_back(std::move(key), value);
}

// The pointers lead into pairs_, so a later Add may leave them dangling; use the result before the
// form changes.
std::vector<const QueryForm::Pair*> QueryForm::Sorted() const {
  std::vector<const Pair*> sorted;
  sorted.reserve(pairs_.size());
  for (const Pair& pair : pairs_) sorted.push_back(&pair);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Pair* a, const Pair* b) { return a->first < b->first; });
  return sorted;
}

std::string QueryForm::Encode() const {
  const std::vector<const Pair*> sorted = Sorted();
  // Counts one "=" and one "&" per pair. The first pair has no "&", so "a=b" reserves 4 bytes for
  // 3, and the string never has to grow.
  std::size_t size = 0;
  for (const Pair* pair : sorted) {
    size += EscapedSize(pair->first, Escape::kFormComponent) + 1 +
            EscapedSize(pair->second, Escape::kFormComponent) + 1;
  }
  std::string body;
  body.reserve(size);
  for (const Pair* pair : sorted) {
    if (!body.empty()) body += '&';
    AppendEscaped(body, pair->first, Escape::kFormComponent);
    body += '=';
    AppendEscaped(body, pair->second, Escape::kFormComponent);
  }
  return body;
}

FormBody::FormBody(const QueryForm& form) {
  std::size_t most = 0;  // what the body can come to, every byte escaped
  for (const QueryForm::Pair* pair : form.Sorted()) {
    Part part{.head = parts_.empty() ? "" : "&", .value = pair->second};
    AppendEscaped(part.head, pair->first, Escape::kFormComponent);
    part.head += '=';
    most += part.head.size() + 3 * part.value.size();
    parts_.push_back(std::move(part));
  }
  // Small enough to stay in the cache between being filled and being hashed, and no larger
  // than a small body needs.
  std::vector<char> piece(std::clamp<std::size_t>(most, http::kMinBodyPiece, 64 * 1024));
  http::BodyPosition at;
  // parts_ must be complete before this point, since Fill reads it. At the end Fill writes nothing
  // and the piece handed over is empty.
  digest_ = platform::Sha256OfPieces([&] {
    const std::size_t n = Fill(at, piece);
    size_ += n;
    return std::string_view(piece.data(), n);
  });
}

std::size_t FormBody::Fill(http::BodyPosition& at, std::span<char> out) const {
  std::size_t written = 0;
  while (at.part < parts_.size() && written < out.size()) {
    const Part& part = parts_[at.part];
    if (at.offset < part.head.size()) {
      const std::size_t n = std::min(out.size() - written, part.head.size() - at.offset);
      std::memcpy(out.data() + written, part.head.data() + at.offset, n);
      at.offset += n;
      written += n;
      continue;
    }
    // The offset less the head gives the raw value bytes already consumed: with head "a=" and
    // offset 5, the value resumes at its fourth byte. EscapeInto moves `from` forward.
    std::size_t from = at.offset - part.head.size();
    written += EscapeInto(part.value, from, out.subspan(written), Escape::kFormComponent);
    at.offset = part.head.size() + from;
    // Up to two bytes of `out` may stay unused here. `out` must have room for a three-byte escape,
    // or a return of 0 could come before the end.
    if (from < part.value.size()) break;  // the next escape does not fit
    ++at.part;
    at.offset = 0;
  }
  return written;
}

}  // namespace dispatch
