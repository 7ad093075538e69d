// The optional object, list and nested-record field types: absent, empty and present in memory and in JSON.
#include "service/entitys/types.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/json/json.h"

namespace dms::entitys {
namespace {

// With its only field left out when empty, a default Leaf is written as {}. That lets the tests
// tell a record that is present but empty from one that is absent.
struct Leaf {
  std::string ID;
  static constexpr auto Fields() { return std::make_tuple(json::Field("ID", "id", &Leaf::ID, kOmit)); }
};

// One field of each type, once left out when empty and once always written.
struct Holder {
  Object Doc;
  List<std::string> Names;
  List<json::Value> Items;
  Ptr<Leaf> Ref;
  // The fields from here on are declared without kOmit, so an absent value is written as null
  // instead of losing its key.
  Object DocAlways;
  List<std::string> NamesAlways;
  Ptr<Leaf> RefAlways;

  static constexpr auto Fields() {
    using T = Holder;
    // Keys are written in the order of this tuple, and the expected texts below rely on it.
    return std::make_tuple(json::Field("Doc", "doc", &T::Doc, kOmit), json::Field("Names", "names", &T::Names, kOmit),
                           json::Field("Items", "items", &T::Items, kOmit), json::Field("Ref", "ref", &T::Ref, kOmit),
                           json::Field("DocAlways", "docAlways", &T::DocAlways),
                           json::Field("NamesAlways", "namesAlways", &T::NamesAlways),
                           json::Field("RefAlways", "refAlways", &T::RefAlways));
  }
};

// Presence in memory and the written text are checked separately because they can differ: an empty
// doc is present after reading, yet its key is left out just like that of an absent one.
TEST(FieldTypes, AbsentEmptyAndPresent) {
  struct Case {
    const char* name;
    const char* in;
    bool doc_present, names_present, ref_present;
    std::string want;
  };
  // The common tail of the expected texts, closing brace included, so an opening brace plus this
  // is the whole object when the kOmit fields are gone.
  const std::string nulls = R"("docAlways":null,"namesAlways":null,"refAlways":null})";
  // In the third case ref is still written as {}, since kOmit drops a Ptr only when it is absent,
  // not when its record is empty. In the fourth the document keys b and a come back sorted, and
  // the null inside an item is kept.
  std::vector<Case> cases = {
      {"absent keys", "{}", false, false, false, "{" + nulls},
      {"null values", R"({"doc":null,"names":null,"ref":null})", false, false, false, "{" + nulls},
      {"empty values are present but left out", R"({"doc":{},"names":[],"items":[],"ref":{}})", true, true, true,
       R"({"ref":{},)" + nulls},
      {"present values", R"({"doc":{"b":1,"a":"x"},"names":["n"],"items":[{"k":null}],"ref":{"id":"r"}})", true, true,
       true, R"({"doc":{"a":"x","b":1},"names":["n"],"items":[{"k":null}],"ref":{"id":"r"},)" + nulls},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Holder for each case, so that presence set by one case cannot leak into the next.
    Holder h;
    Error err = json::Unmarshal(c.in, h);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(h.Doc.present(), c.doc_present);
    EXPECT_EQ(h.Names.present(), c.names_present);
    EXPECT_EQ(h.Ref.present(), c.ref_present);
    EXPECT_EQ(json::Marshal(h).value(), c.want);
  }
}

TEST(FieldTypes, AlwaysWrittenEmptyValues) {
  Holder h;
  // Empty() gives a present value without content, which is written as {} or []; a default Holder
  // would write null for these keys.
  h.DocAlways = Object::Empty();
  h.NamesAlways = List<std::string>::Empty();
  h.RefAlways.emplace();
  EXPECT_EQ(json::Marshal(h).value(), R"({"docAlways":{},"namesAlways":[],"refAlways":{}})");
}

// The integer 3 is held as the double 3.0, and a number above the signed 64-bit maximum of about
// 9.22e18 still decodes. Looking up a missing key yields null instead of throwing.
TEST(FieldTypes, DocumentNumbersDecodeAsDoubles) {
  Holder h;
  ASSERT_FALSE(json::Unmarshal(R"({"doc":{"n":3,"big":12345678901234567890}})", h));
  EXPECT_TRUE(h.Doc.at("n").is_number_float());
  EXPECT_EQ(h.Doc.at("n").get<double>(), 3.0);
  EXPECT_TRUE(h.Doc.at("missing").is_null());
}

// The check reaches inside: a list of texts refuses a number as element, and a wrong id type in
// the nested record fails the whole read.
TEST(FieldTypes, WrongTypesFail) {
  for (const char* in : {R"({"doc":"x"})", R"({"doc":[]})", R"({"names":"x"})", R"({"names":[1]})", R"({"ref":"x"})",
                         R"({"ref":{"id":1}})"}) {
    SCOPED_TRACE(in);
    Holder h;
    EXPECT_TRUE(json::Unmarshal(in, h));
  }
}

TEST(FieldTypes, ChangingMakesPresent) {
  Object o;
  o["k"] = 1;
  EXPECT_TRUE(o.present());
  EXPECT_EQ(o.size(), 1u);
  List<std::string> l;
  // An absent list is an empty range, so it can be looped over without asking for presence first.
  EXPECT_EQ(l.begin(), l.end());
  l.push_back("a");
  EXPECT_TRUE(l.present());
  EXPECT_EQ(l.items(), std::vector<std::string>{"a"});
  // Resetting goes back to absent, not to present and empty.
  l.reset();
  EXPECT_FALSE(l.present());
  // Only objects make a present Object.
  EXPECT_FALSE(Object(json::Value::array()).present());
}

TEST(FieldTypes, PtrCopiesAreDeep) {
  Ptr<Leaf> a(Leaf{"x"});
  Ptr<Leaf> b = a;
  b->ID = "y";
  EXPECT_EQ(a->ID, "x");
  // Clearing b first makes the next assignment copy into an empty Ptr, where a new Leaf has to be
  // created.
  b = Ptr<Leaf>();
  EXPECT_FALSE(b);
  b = a;
  EXPECT_EQ(b->ID, "x");
}

}  // namespace
}  // namespace dms::entitys
