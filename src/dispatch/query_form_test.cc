/*
 * Checks the order, escaping and size of encoded forms by comparing whole bodies or their ends.
 */
#include "dispatch/query_form.h"

#include <gtest/gtest.h>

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
  // Bytes decide the order: "B" sorts before "a", and "member.10" before "member.2" because "1" is
  // less than "2".
  EXPECT_EQ(form.Encode(),
            "B=upper&List.member.10=tenth&List.member.2=second&a=first+a&a=second+a&a+b=&b=2");
}

TEST(QueryForm, EmptyFormIsEmpty) { EXPECT_EQ(QueryForm().Encode(), ""); }

TEST(QueryForm, EncodesALargeBodyWhole) {
  const std::string body(3 << 20, '\xe2');  // every byte escaped: the body triples
  QueryForm form;
  form.Add("Data", body);
  const std::string encoded = form.Encode();
  // Five bytes for "Data=", then three for each escaped byte.
  EXPECT_EQ(encoded.size(), 5 + body.size() * 3);
  EXPECT_EQ(encoded.substr(0, 11), "Data=%E2%E2");
  EXPECT_EQ(encoded.substr(encoded.size() - 6), "%E2%E2");
}

}  // namespace
}  // namespace dispatch
