/*
 * Checks the encoded form as a whole string, then uses that string as the reference for FormBody.
 * Order and escaping are tested on small literal forms, size on a body of several megabytes. The
 * FormBody test reads the same form through buffers of different sizes and expects identical
 * bytes, size and digest.
 */
#include "dispatch/query_form.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dispatch {
namespace {

TEST(QueryForm, SortsKeysByteWiseAndKeepsTheOrderOfEqualKeys) {
  QueryForm form;
  form.Add("b", "2");
  form.Add("List.member.2", "second");
  form.Add("List.member.10", "tenth");
  form.Add("a", "first a");
  form.Add("B", "upper");
  form.Add("a", "second a");
  form.Add("a b", "");
  // Byte order puts "B" (0x42) before "List" (0x4C) before "a" (0x61). "member.10" precedes
  // "member.2" because '1' is less than '2', not by number.
  EXPECT_EQ(form.Encode(),
            "B=upper&List.member.10=tenth&List.member.2=second&a=first+a&a=second+a&a+b=&b=2");
}

TEST(QueryForm, EmptyFormIsEmpty) { EXPECT_EQ(QueryForm().Encode(), ""); }

TEST(QueryForm, EncodesALargeBodyWhole) {
  const std::string body(3 << 20, '\xe2');  // every byte escaped: the body triples
  QueryForm form;
  form.Add("Data", body);
  const std::string encoded = form.Encode();
  // The 5 is "Data=", which needs no escaping.
  EXPECT_EQ(encoded.size(), 5 + body.size() * 3);
  EXPECT_EQ(encoded.substr(0, 11), "Data=%E2%E2");
  EXPECT_EQ(encoded.substr(encoded.size() - 6), "%E2%E2");
}

TEST(FormBody, IsTheEncodedFormInPiecesOfAnySize) {
  std::string mixed;
  for (int i = 0; i < 20000; ++i) mixed += "<p class=\"x\">caf\xC3\xA9 & more</p>\n";
  QueryForm form;
  form.Add("b", mixed);
  form.Add("a key", "a value");
  form.Add("c", "");
  const std::string escaped_only(70000, '\xE2');
  form.Add("d", escaped_only);
  const std::string whole = form.Encode();
  const FormBody body(form);
  EXPECT_EQ(body.size(), whole.size());
  EXPECT_EQ(body.digest(), platform::Sha256(whole));
  // 17 is not a multiple of three, so runs of escapes end unevenly against the buffer.
  for (std::size_t piece : {http::kMinBodyPiece, std::size_t{17}, std::size_t{65536}}) {
    SCOPED_TRACE(piece);
    std::string read;
    std::vector<char> buffer(piece);
    http::BodyPosition at;
    // Each pass checks the piece before it, so the final one may be short. Starting at `piece`
    // lets the first check pass.
    std::size_t last = piece;
    while (const std::size_t n = body.Fill(at, buffer)) {
      EXPECT_GE(last + 2, piece);  // only an escape that does not fit waits for the next piece
      last = n;
      read.append(buffer.data(), n);
    }
    EXPECT_EQ(read, whole);
  }
  EXPECT_EQ(http::Body(body).Bytes(), whole);
}

}  // namespace
}  // namespace dispatch
