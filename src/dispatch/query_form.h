// A form body of the SES Query API: key=value pairs joined with "&", keys sorted byte-wise,
// keys and values escaped as URL query components (letters, digits and - _ . ~ kept, space as
// "+", every other byte as %XX in upper case).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http.h"
#include "platform/crypto.h"

namespace dispatch {

class QueryForm {
 public:
  // Adds one pair. The value is a view: its string must outlive Encode() and any FormBody of
  // the form, so a large message body is never copied before it is encoded.
  void Add(std::string key, std::string_view value);

  // The encoded body, built with one allocation. Pairs with equal keys keep the order they were
  // added in.
  std::string Encode() const;

 private:
  friend class FormBody;
  using Pair = std::pair<std::string, std::string_view>;
  // The pairs in the order they are encoded in.
  std::vector<const Pair*> Sorted() const;

  std::vector<Pair> pairs_;
};

// The encoded form as a body made while it is read: the bytes of Encode(), never held whole, so
// that a large message is escaped straight into what is hashed or sent. Views the form's
// values, which must outlive it.
class FormBody final : public http::BodySource {
 public:
  // Reads the body once, to measure it and hash it.
  explicit FormBody(const QueryForm& form);

  std::size_t size() const override { return size_; }
  std::size_t Fill(http::BodyPosition& at, std::span<char> out) const override;
  // The SHA-256 of the body.
  const platform::Digest& digest() const { return digest_; }

 private:
  // One pair: "&" (but for the first), the escaped key and "=", then the value to escape.
  // A position's offset counts the head's bytes, then the value's bytes before escaping.
  struct Part {
    std::string head;
    std::string_view value;
  };
  std::vector<Part> parts_;
  std::size_t size_ = 0;
  platform::Digest digest_{};
};

}  // namespace dispatch
