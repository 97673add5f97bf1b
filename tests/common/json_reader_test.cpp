/*
 * Table-driven checks of json::decode, which reads a document and writes its values through
 * Bindings, pairs of a key name and the address of a variable, then returns a Status that holds an
 * error message on failure. The broad tests decode into a fresh Record and compare its Fields with
 * the expected ones, or look for a piece of the error text. Tests of key matching and of the
 * AnyValue, StringOrRecord and StringView targets bind local variables instead. Several of those
 * start from stale contents, so that a value left alone can be told from one that was cleared. The
 * last tests hold the reader to its depth limit and to the bounds of the text it is given.
 */
#include "common/json_reader.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace kestrova::json {
namespace {

// The field values of a record shaped like one line of the vendor's stream, plus a number.
struct Fields {
  // Each default is what an untouched field reads as, and what a designated initializer gives the
  // members it omits. An expected row therefore names only what its document changes, and {} means
  // nothing was set.
  std::string reqid{};
  std::int64_t code = 0;
  std::string message{};
  std::string event{};
  std::int64_t sequence = 0;
  std::string data{};
  std::string sentence{};
  bool is_final = false;
  double speed = 0;
  // True after the last usage value was an object, false after a null. A null leaves text_words as
  // it was, so the count means something only while this flag is set.
  bool has_usage = false;
  std::int64_t text_words = 0;

  // Compares speed exactly, without a tolerance, so the expected numbers must be the very doubles
  // the reader should produce. It also holds 0.0 and -0.0 equal, which is why the sign of a zero
  // needs a check of its own.
  bool operator==(const Fields&) const = default;
};

// GoogleTest uses this operator to show both sides when a comparison of Fields fails. The strings
// go through PrintToString, so control bytes and broken UTF-8 show up as escapes.
std::ostream& operator<<(std::ostream& os, const Fields& f) {
  return os << "{reqid=" << testing::PrintToString(f.reqid) << " code=" << f.code
            << " message=" << testing::PrintToString(f.message)
            << " event=" << testing::PrintToString(f.event) << " sequence=" << f.sequence
            << " data=" << testing::PrintToString(f.data)
            << " sentence=" << testing::PrintToString(f.sentence) << " is_final=" << f.is_final
            << " speed=" << f.speed << " has_usage=" << f.has_usage
            << " text_words=" << f.text_words << "}";
}

// Fields plus the bindings that point into them; not copyable, since the bindings hold
// addresses of its own members.
struct Record {
  Fields f;
  // Has to stay after f and before fields: members are initialized in the order they are declared,
  // and the usage binding in fields is built from this array.
  const std::array<Binding, 1> usage_fields{{{"text_words", &f.text_words}}};
  // Binding names are spelled as error messages report them, whatever case the document uses. A
  // nested one is joined to its parent with a dot, as in usage.text_words.
  const std::array<Binding, 10> fields{{
      {"reqid", &f.reqid},
      {"code", &f.code},
      {"message", &f.message},
      {"event", &f.event},
      {"sequence", &f.sequence},
      {"data", &f.data},
      {"sentence", &f.sentence},
      {"is_final", &f.is_final},
      {"speed", &f.speed},
      {"usage", NestedRecord{&f.has_usage, usage_fields}},
  }};

  // Declaring the deleted copy constructor below suppresses the implicit default constructor, so
  // it has to be asked for here.
  Record() = default;
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  // The json:: qualifier is needed because inside this class a plain decode would find this member
  // and hide the namespace function. Nothing is reset first, so a second call on the same record
  // starts from what the first one left.
  Status decode(std::string_view document) { return json::decode(document, fields); }
};

// Reserves the full length up front, since callers build documents of up to a mebibyte. Zero times
// gives an empty string.
std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

struct DecodeCase {
  std::string document;
  Fields expected;
};

// Builds a new Record for each row, so nothing carries over between documents. A failed
// ASSERT_TRUE returns from this helper and skips the remaining rows, but the calling test goes on
// after the call.
void expect_decodes(const std::vector<DecodeCase>& cases) {
  for (const auto& c : cases) {
    Record record;
    const Status status = record.decode(c.document);
    ASSERT_TRUE(status.ok()) << c.document << ": " << status.error().message;
    EXPECT_EQ(record.f, c.expected) << c.document;
  }
}

TEST(JsonReaderDecode, ValidDocuments) {
  expect_decodes({
      {"{}", {}},
      {" \t\r\n{ } \n", {}},
      {"null", {}},
      {" null\n", {}},
      {R"({"reqid":"r-1","code":0,"message":"m","event":"e","sequence":-3,"data":"QUJD",)"
       R"("sentence":"s","is_final":true,"speed":1.25,"usage":{"text_words":12}})",
       {.reqid = "r-1",
        .message = "m",
        .event = "e",
        .sequence = -3,
        .data = "QUJD",
        .sentence = "s",
        .is_final = true,
        .speed = 1.25,
        .has_usage = true,
        .text_words = 12}},
      {"{ \"code\" : 20000000 ,\n\t\"is_final\" : false }", {.code = 20000000}},
      {R"({"message":"a\"b\\c\/d\b\f\n\r\t\u0041\u00e9\u20AC\ud83d\ude00"})",
       {.message = "a\"b\\c/d\b\f\n\r\tA\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"}},
      {R"({"message":"\u0000"})", {.message = std::string(1, '\0')}},
      {R"({"message":""})", {}},
      {R"({"usage":{}})", {.has_usage = true}},
      {R"({"usage":{"TEXT_WORDS":3,"other":[1,{"a":null}]}})",
       {.has_usage = true, .text_words = 3}},
      // Unknown keys with valid values of any shape are passed over.
      {R"({"x":[[[{"a":[1,2,{"b":"c"}]}]]],"code":1})", {.code = 1}},
      {R"({"x":{"y":{"z":[true,false,null,-0.5e10,"s\u00e9\n",{}]}},"code":2,"y":[]})",
       {.code = 2}},
      {"{\"x\":\"\\ud800\",\"y\":\"\xff\",\"z\":-0,\"w\":1E+2,\"v\":0.0e-0}", {}},
      {"{\"x\":" + repeat("[", 5000) + repeat("]", 5000) + ",\"code\":5}", {.code = 5}},
  });
}

// Integer fields must take both ends of the signed 64-bit range, and floating fields must get the
// nearest double. Near 1523 doubles are about 2.3e-13 apart, so 1523.0000000000002 is the next
// double above 1523, and a sloppy conversion would miss it. The rows at 2.2250738585072011e-308
// and 5e-324 cover the largest and the smallest subnormal. An integer literal such as 3 is fine
// for a floating field, though the reverse is an error.
TEST(JsonReaderDecode, NumbersIntoIntegerAndFloatingFields) {
  expect_decodes({
      {R"({"code":9223372036854775807})", {.code = std::numeric_limits<std::int64_t>::max()}},
      {R"({"code":-9223372036854775808})", {.code = std::numeric_limits<std::int64_t>::min()}},
      {R"({"code":-0})", {}},
      {R"({"sequence":42})", {.sequence = 42}},
      {R"({"speed":1.5})", {.speed = 1.5}},
      {R"({"speed":-0.25})", {.speed = -0.25}},
      {R"({"speed":1e2})", {.speed = 100}},
      {R"({"speed":1E-2})", {.speed = 0.01}},
      {R"({"speed":0.1})", {.speed = 0.1}},
      {R"({"speed":3})", {.speed = 3}},
      {R"({"speed":12345678901234567890})", {.speed = 12345678901234567890.0}},
      {R"({"speed":1523.0000000000002})", {.speed = (1 + 523000000 / 1e9) * 1000}},
      {R"({"speed":2.2250738585072011e-308})", {.speed = 2.2250738585072011e-308}},
      {R"({"speed":1.7976931348623157e308})", {.speed = std::numeric_limits<double>::max()}},
      {R"({"speed":5e-324})", {.speed = std::numeric_limits<double>::denorm_min()}},
      {R"({"speed":1e-400})", {}},  // nearer zero than any double: zero, not an error
      {R"({"speed":0.)" + repeat("0", 400) + R"(1})", {}},
  });
  // A negative number too small for a double becomes -0.0, not 0.0. The table above cannot tell
  // the two apart, since they compare equal, so the sign bit is read directly.
  Record negative;
  ASSERT_TRUE(negative.decode(R"({"speed":-1e-400})").ok());
  EXPECT_TRUE(std::signbit(negative.f.speed));
}

TEST(JsonReaderDecode, NullLeavesFieldsAsTheyAre) {
  // Assigns to f in place, so the bindings, which hold addresses inside it, stay valid. Members
  // not named here go back to their defaults.
  const auto prefilled = [](Record& r) {
    r.f = {.reqid = "keep", .code = 7, .data = "d", .is_final = true, .speed = 2};
  };
  // A null is tried as the whole document, under the exact keys, and under a key that matches only
  // after case folding, next to an unknown one.
  for (const char* document :
       {"null", R"({"reqid":null,"code":null,"data":null,"is_final":null,"speed":null})",
        R"({"REQID":null,"x":null})"}) {
    Record record;
    prefilled(record);
    // Filled by the same lambda but not decoded into, so any write made by a null shows as a
    // difference.
    Record expected;
    prefilled(expected);
    ASSERT_TRUE(record.decode(document).ok()) << document;
    EXPECT_EQ(record.f, expected.f) << document;
  }
}

// The last value for a field wins, even when the keys differ in case, and a null does not count as
// a value. For usage, an object with 4 followed by null leaves text_words at 4 and has_usage
// false; a further {} then resets the count to 0 and sets the flag.
TEST(JsonReaderDecode, RepeatedKeysAndNestedRecordPresence) {
  expect_decodes({
      {R"({"code":1,"code":2})", {.code = 2}},
      {R"({"code":1,"CODE":3})", {.code = 3}},
      {R"({"data":"a","data":null})", {.data = "a"}},
      {R"({"data":"a","Data":"b"})", {.data = "b"}},
      {R"({"usage":null})", {}},
      {R"({"usage":{"text_words":4},"usage":null})", {.text_words = 4}},
      // A present record is decoded into again; an absent one that reappears starts empty.
      {R"({"usage":{"text_words":4},"usage":{}})", {.has_usage = true, .text_words = 4}},
      {R"({"usage":{"text_words":4},"usage":null,"usage":{}})", {.has_usage = true}},
  });
}

TEST(JsonReaderDecode, KeysMatchUnderSimpleCaseFolding) {
  struct Case {
    std::string key;  // as written in the document, quotes included
    const char* name;
    bool matches;
  };
  const Case cases[] = {
      {R"("key")", "key", true},
      {R"("KEY")", "key", true},
      {R"("kEy")", "key", true},
      {R"("\u006bey")", "key", true},
      {R"("\u212Aey")", "key", true},  // Kelvin sign
      {R"("\u212AEY")", "key", true},
      {"\"\xE2\x84\xAA"
       "ey\"",
       "key", true},
      {R"("\u212Bey")", "key", false},  // Angstrom sign folds to a non-ASCII letter
      {R"("\u017Fey")", "key", false},  // long s is an s, not a k
      {R"("\u017Fpeed")", "speed", true},
      {R"("\u017FPEED")", "speed", true},
      {"\"\xC5\xBF"
       "peed\"",
       "speed", true},
      {R"("\u0130nput")", "input", false},  // capital I with dot above
      {R"("\u0131nput")", "input", false},  // dotless i
      {R"("INPUT")", "input", true},
      {R"("\u0069nput")", "input", true},
      {R"("IS_FINAL")", "is_final", true},
      {R"("is-final")", "is_final", false},
      {R"("isfinal")", "is_final", false},
      {R"("is_fina")", "is_final", false},
      {R"("is_finall")", "is_final", false},
      {R"("is_final ")", "is_final", false},
      {"\"\xFFkey\"", "key", false},
      {R"("")", "key", false},
  };
  for (const auto& c : cases) {
    std::string value;
    // With a single binding, a key that does not match is an unknown one: the decode still
    // succeeds and value stays empty. That is how the check below tells a match from a miss.
    const Binding fields[] = {{c.name, &value}};
    const std::string document = "{" + c.key + ":\"v\"}";
    const Status status = decode(document, fields);
    ASSERT_TRUE(status.ok()) << document << ": " << status.error().message;
    EXPECT_EQ(value == "v", c.matches) << document << " against " << c.name;
  }
}

// An exact name is preferred over a folded one, so ID reaches upper although id is bound first and
// would match by folding. Id equals neither name and goes to the first binding that folds to it,
// which turns lower from 2 into 3.
TEST(JsonReaderDecode, ExactKeyWinsOverFoldedOne) {
  std::int64_t lower = 0;
  std::int64_t upper = 0;
  const Binding fields[] = {{"id", &lower}, {"ID", &upper}};
  ASSERT_TRUE(decode(R"({"ID":1,"id":2,"Id":3})", fields).ok());
  EXPECT_EQ(upper, 1);
  EXPECT_EQ(lower, 3);
}

struct StringCase {
  std::string literal;  // the JSON string, quotes included
  std::string decoded;
};

TEST(JsonReaderDecode, InvalidUtf8AndLoneSurrogatesReadAsReplacement) {
  const std::string r = "\xEF\xBF\xBD";
  const StringCase cases[] = {
      {"\"a\xFF"
       "b\"",
       "a" + r + "b"},
      {"\"\x80\"", r},
      {"\"\xC0\xAF\"", r + r},
      {"\"\xED\xA0\x80\"", r + r + r},
      {"\"\xF4\x90\x80\x80\"", r + r + r + r},
      {"\"\xE2\x82\"", r + r},
      {"\"\xF0\x9F\x98\"", r + r + r},
      {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\x7F\"",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\x7F"},
      {R"("\ud800")", r},
      {R"("\udc00")", r},
      {R"("\ud800x")", r + "x"},
      {R"("\ud800\u0041")", r + "A"},
      {R"("\ud800\ud800\udc00")", r + "\xF0\x90\x80\x80"},
      {R"("\udc00\ud800")", r + r},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uDBFF\uDFFF")", "\xF4\x8F\xBF\xBF"},
      {R"("\ud800\n")", r + "\n"},
      {"\"\\u00e9\xFF\\n\"", "\xC3\xA9" + r + "\n"},
  };
  for (const auto& c : cases) {
    Record record;
    const std::string document = "{\"message\":" + c.literal + "}";
    const Status status = record.decode(document);
    ASSERT_TRUE(status.ok()) << testing::PrintToString(document) << ": " << status.error().message;
    EXPECT_EQ(record.f.message, c.decoded) << testing::PrintToString(document);
  }
}

// A string read in place points into the document while its text is the raw bytes, and into
// the scratch text once an escape or a replacement changed it; a repeated key rebinds it.
// A field of any type keeps its type's name and its text as written, and decodes a string;
// null, or a later key, leaves or replaces all three together.
TEST(JsonReaderDecode, AnyValueFieldsKeepTheirTypeAndTheirText) {
  struct Case {
    std::string document;
    std::string type;  // empty: untouched
    std::string text;
    std::string raw;
  };
  // The raw text runs from the first byte of the value to its last, without the whitespace around
  // it but with the whitespace inside it. In the last row a number follows a string: type and raw
  // change, while text still holds "s", so text belongs to the value only when type is string.
  const std::vector<Case> cases = {
      {R"({"v":"a\u0041"})", "string", "aA", R"("a\u0041")"},
      {R"({"v": {"id" : [1, {"x":null}]} , "w":1})", "object", "", R"({"id" : [1, {"x":null}]})"},
      {R"({"v":[true]})", "array", "", "[true]"},
      {R"({"v":-1.5e3})", "number", "", "-1.5e3"},
      {R"({"v":false})", "boolean", "", "false"},
      {R"({"v":null})", "", "", ""},
      {R"({"v":"s","V":null})", "string", "s", R"("s")"},
      {R"({"v":"s","V":7})", "number", "s", "7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    std::string_view type;
    std::string text;
    std::string_view raw;
    const std::array<Binding, 1> fields{{{"v", AnyValue{&type, &text, &raw}}}};
    ASSERT_TRUE(decode(c.document, fields).ok());
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(raw, c.raw);
  }
  // Keeping a value as raw text does not exempt it from the grammar: a malformed array or an
  // unknown word still fails the whole decode.
  std::string_view type;
  std::string text;
  std::string_view raw;
  const std::array<Binding, 1> fields{{{"v", AnyValue{&type, &text, &raw}}}};
  EXPECT_FALSE(decode(R"({"v":[1,}])", fields).ok());
  EXPECT_FALSE(decode(R"({"v":x})", fields).ok());
}

// A field that is a string or an object keeps the last value's type, its text as written and
// what it decodes to; each value first clears what the one before it left, on either side.
TEST(JsonReaderDecode, StringOrRecordFieldsTakeEitherAndTheLastWins) {
  // Gathers everything a StringOrRecord target can write, so one comparison covers the string, the
  // nested fields, the flag and the raw text together.
  struct Either {
    std::string text{};
    std::string inner{};
    std::int64_t n = 0;
    bool is_record = false;
    std::string raw{};

    bool operator==(const Either&) const = default;
  };
  // Differs from the defaults in each member, so a part that a new value fails to clear shows up
  // in the comparison. It is also the expected result for null, which must change nothing.
  const Either stale{"stale", "stale", 9, true, "stale"};
  // A string empties the nested fields and clears the flag; an object empties the text and sets
  // it. For {"n":3} followed by "x", n goes back to 0. In the row with the inner array, {"n":1}
  // sits under the unknown key x, so it must not reach the bound n.
  const struct {
    std::string document;
    Either expected;
  } cases[] = {
      {R"({"s":"aA"})", {"aA", "", 0, false, R"("aA")"}},
      {R"({"s": {"text":"t" , "n":3} })", {"", "t", 3, true, R"({"text":"t" , "n":3})"}},
      {R"({"S":{"TEXT":"t","x":[{"n":1}]}})", {"", "t", 0, true, R"({"TEXT":"t","x":[{"n":1}]})"}},
      {R"({"s":{}})", {"", "", 0, true, "{}"}},
      {R"({"s":null})", stale},
      {R"({"s":{"n":3},"s":"x"})", {"x", "", 0, false, R"("x")"}},
      {R"({"s":"x","s":{"n":2}})", {"", "", 2, true, R"({"n":2})"}},
      {R"({"s":"x","s":null})", {"x", "", 0, false, R"("x")"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    Either e = stale;
    // Starts with the same text as stale.raw, because this view is copied into the result after
    // the decode and has to equal it when the value was null.
    std::string_view raw = "stale";
    const std::array<Binding, 2> inner{{{"text", &e.inner}, {"n", &e.n}}};
    const std::array<Binding, 1> fields{
        {{"s", StringOrRecord{&e.text, inner, &e.is_record, &raw}}}};
    const Status status = decode(c.document, fields);
    ASSERT_TRUE(status.ok()) << status.error().message;
    e.raw = std::string(raw);
    EXPECT_EQ(e, c.expected) << e.text << "|" << e.inner << "|" << e.n << "|" << e.raw;
  }
  // Messages here are compared whole, not by a piece. A wrong type names both accepted kinds,
  // while an error inside the object form names the inner field by its path, s.n. Text that ends
  // early is reported as such in either form.
  const struct {
    std::string document;
    std::string message;
  } errors[] = {
      {R"({"s":5})", R"(cannot decode number into field "s" of type string or object)"},
      {R"({"s":[]})", R"(cannot decode array into field "s" of type string or object)"},
      {R"({"s":false})", R"(cannot decode boolean into field "s" of type string or object)"},
      {R"({"s":{"n":"1"}})", R"(cannot decode string into field "s.n" of type integer)"},
      {R"({"s":{"n":1})", "unexpected end of JSON input"},
      {R"({"s":"a)", "unexpected end of JSON input"},
  };
  for (const auto& c : errors) {
    std::string text;
    std::string inner;
    std::int64_t n = 0;
    bool is_record = false;
    std::string_view raw;
    const std::array<Binding, 2> inner_fields{{{"text", &inner}, {"n", &n}}};
    const std::array<Binding, 1> fields{
        {{"s", StringOrRecord{&text, inner_fields, &is_record, &raw}}}};
    const Status status = decode(c.document, fields);
    ASSERT_FALSE(status.ok()) << c.document;
    EXPECT_EQ(status.error().message, c.message) << c.document;
  }
}

TEST(JsonReaderDecode, StringViewFieldsReadInPlaceOrFromScratch) {
  struct ViewCase {
    std::string document;
    std::string decoded;
    bool in_document;
  };
  // Escapes and replaced bytes force the text into scratch, since the document does not contain
  // the decoded bytes. An empty string must still point into the document instead of being a null
  // view. When the key repeats, the last value decides: "x\n" then "plain" leaves the view in the
  // document although scratch was used before.
  const ViewCase cases[] = {
      {R"({"data":"QUJD"})", "QUJD", true},
      {R"({"data":""})", "", true},
      {R"({"data":"a\/b"})", "a/b", false},
      {"{\"data\":\"a\xFF\"}", "a\xEF\xBF\xBD", false},
      {R"({"data":"x\n","data":"plain"})", "plain", true},
      {R"({"data":"plain","data":"x\t"})", "x\t", false},
  };
  for (const auto& c : cases) {
    // Both start stale, so a view that was not rebound, or scratch text that was appended to
    // instead of replaced, would show in the comparison.
    std::string_view view = "stale";
    std::string scratch = "stale";
    const Binding fields[] = {{"data", StringView{&view, &scratch}}};
    const Status status = decode(c.document, fields);
    ASSERT_TRUE(status.ok()) << c.document << ": " << status.error().message;
    EXPECT_EQ(view, c.decoded) << c.document;
    // Tests where the view points, not just what it says. A caller has to know both sources: the
    // view is good only while the document, or the scratch string when it was used, stays alive
    // and unchanged.
    const bool in_document = view.data() >= c.document.data() &&
                             view.data() + view.size() <= c.document.data() + c.document.size();
    EXPECT_EQ(in_document, c.in_document) << c.document;
  }
}

// Every byte value at every position of a string, across the eight-byte scanning steps.
TEST(JsonReaderDecode, EachByteAtEachPositionOfAString) {
  // 24 bytes cross the eight-byte steps; 100 the 32-byte steps of the vector scan as well.
  for (const std::size_t length : {std::size_t{24}, std::size_t{100}}) {
    for (int byte = 0; byte < 256; ++byte) {
      // These two bytes cannot stand for themselves in a string: a quote would end it and a
      // backslash would start an escape. Backslashes get their own loop below.
      if (byte == '"' || byte == '\\') continue;
      for (std::size_t position = 0; position < length; ++position) {
        std::string text(length, 'x');
        text[position] = static_cast<char>(byte);
        Record record;
        const Status status = record.decode("{\"data\":\"" + text + "\"}");
        // Raw control bytes below 0x20 must be refused wherever they fall in a scanning step. 0x7F
        // is not among them and is kept as it is.
        if (byte < 0x20) {
          ASSERT_FALSE(status.ok()) << byte << " at " << position;
          EXPECT_NE(status.error().message.find("in string literal"), std::string::npos)
              << status.error().message;
          continue;
        }
        ASSERT_TRUE(status.ok()) << byte << " at " << position << ": " << status.error().message;
        std::string expected = text;
        // A single byte of 0x80 or above with only ASCII around it is not valid UTF-8, so it
        // becomes one replacement character and the decoded text grows by two bytes.
        if (byte >= 0x80) expected.replace(position, 1, "\xEF\xBF\xBD");
        EXPECT_EQ(record.f.data, expected) << byte << " at " << position;
      }
    }
    // Moves an escape through each position. The two characters of \n take the place of one x, so
    // the literal is one byte longer than length, while the decoded text is exactly length bytes.
    for (std::size_t position = 0; position < length; ++position) {
      std::string literal(length, 'x');
      literal.replace(position, 1, "\\n");
      Record record;
      ASSERT_TRUE(record.decode("{\"data\":\"" + literal + "\"}").ok());
      std::string expected(length, 'x');
      expected[position] = '\n';
      EXPECT_EQ(record.f.data, expected) << position;
    }
  }
}

// A long string must come through whole, and the reader must resume at the right byte after it:
// event and sequence follow data in the line, so they would be wrong or missing if the end of the
// string were misjudged.
TEST(JsonReaderDecode, MebibyteBase64String) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string data(1 << 20, 'A');
  // Multiplying by 7 walks through all 64 letters in each block of 64, and i / 64 shifts each
  // block by one letter. Index 0 gives A while index 64 gives (448 + 1) % 64 = 1, which is B.
  // Without the shift all blocks would be equal, and one copied to a neighbour's place would go
  // unnoticed.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = kAlphabet[(i * 7 + i / 64) % 64];
  data.replace(data.size() - 2, 2, "==");
  const std::string line =
      R"({"reqid":"r","code":0,"data":")" + data + R"(","event":"TTSResponse","sequence":9})";
  Record record;
  const Status status = record.decode(line);
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_EQ(record.f.data, data);
  EXPECT_EQ(record.f.sequence, 9);
  EXPECT_EQ(record.f.event, "TTSResponse");
}

struct ErrorCase {
  std::string document;
  std::string message_part;  // a piece that the error text must contain
};

// Looks for a piece of the message, so the wording around it may change without breaking the rows.
// What the record holds after a failure is not checked, and a failed ASSERT_FALSE skips the rows
// that remain.
void expect_errors(const std::vector<ErrorCase>& cases) {
  for (const auto& c : cases) {
    Record record;
    const Status status = record.decode(c.document);
    ASSERT_FALSE(status.ok()) << testing::PrintToString(c.document);
    EXPECT_NE(status.error().message.find(c.message_part), std::string::npos)
        << testing::PrintToString(c.document) << " gave: " << status.error().message;
  }
}

// Syntax errors take precedence over a wrong top-level type: [] reports the array, but [1,]
// reports the bad element and [] 1 the text after the value. A number or literal ends where its
// grammar ends, so 01 and 0x10 are a complete 0 followed by a stray character, and nulll is a null
// followed by one. A byte order mark is not skipped, and a form feed is not whitespace.
TEST(JsonReaderErrors, SyntaxAndTopLevel) {
  expect_errors({
      {"", "unexpected end of JSON input"},
      {" \n\t", "unexpected end of JSON input"},
      {"[]", "cannot decode array"},
      {"\"text\"", "cannot decode string"},
      {"12", "cannot decode number"},
      {"true", "cannot decode boolean"},
      {"[", "unexpected end of JSON input"},
      {"[1,]", "looking for beginning of value"},
      {"{}x", "'x' after top-level value"},
      {"{} {}", "after top-level value"},
      {"null null", "after top-level value"},
      {"{}}", "after top-level value"},
      {"[] 1", "after top-level value"},
      {"\xEF\xBB\xBF{}", "looking for beginning of value"},
      {"{", "unexpected end of JSON input"},
      {R"({"code")", "unexpected end of JSON input"},
      {R"({"code":)", "unexpected end of JSON input"},
      {R"({"code":1)", "unexpected end of JSON input"},
      {R"({"code":1,)", "unexpected end of JSON input"},
      {R"({"code":1,})", "looking for beginning of object key string"},
      {R"({,})", "looking for beginning of object key string"},
      {R"({'a':1})", "looking for beginning of object key string"},
      {R"({a:1})", "looking for beginning of object key string"},
      {R"({"a" 1})", "after object key"},
      {R"({"a"=1})", "after object key"},
      {R"({"a":1 "b":2})", "after object key:value pair"},
      {R"({"a":1;"b":2})", "after object key:value pair"},
      {R"({"x":[1,]})", "looking for beginning of value"},
      {R"({"x":[1 2]})", "after array element"},
      {R"({"x":[1}})", "after array element"},
      {R"({"x":{"a":1]})", "after object key:value pair"},
      {R"({"x":'s'})", "looking for beginning of value"},
      {R"({"x":01})", "after object key:value pair"},
      {R"({"code":01})", "after object key:value pair"},
      {R"({"x":+1})", "looking for beginning of value"},
      {R"({"x":.5})", "looking for beginning of value"},
      {R"({"x":1.})", "after decimal point in numeric literal"},
      {R"({"x":1.e3})", "after decimal point in numeric literal"},
      {R"({"x":1e})", "in exponent of numeric literal"},
      {R"({"x":1e+})", "in exponent of numeric literal"},
      {R"({"x":-})", "in numeric literal"},
      {R"({"x":--1})", "in numeric literal"},
      {R"({"x":-a})", "in numeric literal"},
      {R"({"x":0x10})", "after object key:value pair"},
      {R"({"x":NaN})", "looking for beginning of value"},
      {R"({"x":Infinity})", "looking for beginning of value"},
      {R"({"x":nul})", "in literal null"},
      {R"({"x":nulll})", "after object key:value pair"},
      {R"({"x":tru})", "in literal true"},
      {R"({"x":True})", "looking for beginning of value"},
      {R"({"x":fals})", "in literal false"},
      {R"({/*c*/})", "looking for beginning of object key string"},
      {R"({"x":1}//c)", "after top-level value"},
      {"{\"x\":1,\f\"y\":2}", "looking for beginning of object key string"},
  });
}

TEST(JsonReaderErrors, StringLiterals) {
  expect_errors({
      {"{\"x\":\"a\nb\"}", "in string literal"},
      {"{\"x\":\"a\tb\"}", "in string literal"},
      {std::string("{\"x\":\"a\0b\"}", 11), "in string literal"},
      {"{\"k\x01\":1}", "in string literal"},
      {R"({"x":"\x"})", "in string escape code"},
      {R"({"x":"\'"})", "in string escape code"},
      {R"({"x":"\U0041"})", "in string escape code"},
      {R"({"x":"\u12"})", "in \\u hexadecimal character escape"},
      {R"({"x":"\u12G4"})", "in \\u hexadecimal character escape"},
      {R"({"x":"\ud800\u12"})", "in \\u hexadecimal character escape"},
      {R"({"x":"abc)", "unexpected end of JSON input"},
      {R"({"x":"abc\)", "unexpected end of JSON input"},
      {R"({"x":"\u00)", "unexpected end of JSON input"},
      {R"({"message":"abc)", "unexpected end of JSON input"},
      {R"({"message":"\q"})", "in string escape code"},
  });
}

// An integer field is judged by how the literal is written, not by its value: 1.0 and 1e2 are
// refused although both are whole. The field is reported under its bound name, so Event in the
// document appears as event. For doubles, 1.7976931348623159e308 lies far enough above the largest
// finite value to round to infinity, which counts as out of range.
TEST(JsonReaderErrors, ValuesOfTheWrongTypeForTheirFields) {
  expect_errors({
      {R"({"message":5})", R"(cannot decode number into field "message" of type string)"},
      {R"({"reqid":true})", R"(cannot decode boolean into field "reqid" of type string)"},
      {R"({"Event":{}})", R"(cannot decode object into field "event" of type string)"},
      {R"({"data":["QUJD"]})", R"(cannot decode array into field "data" of type string)"},
      {R"({"code":"0"})", R"(cannot decode string into field "code" of type integer)"},
      {R"({"code":false})", R"(cannot decode boolean into field "code" of type integer)"},
      {R"({"sequence":[1]})", R"(cannot decode array into field "sequence" of type integer)"},
      {R"({"speed":"1.5"})", R"(cannot decode string into field "speed" of type number)"},
      {R"({"speed":true})", R"(cannot decode boolean into field "speed" of type number)"},
      {R"({"is_final":1})", R"(cannot decode number into field "is_final" of type boolean)"},
      {R"({"is_final":"true"})", R"(cannot decode string into field "is_final" of type boolean)"},
      {R"({"usage":[]})", R"(cannot decode array into field "usage" of type object)"},
      {R"({"usage":"x"})", R"(cannot decode string into field "usage" of type object)"},
      {R"({"usage":7})", R"(cannot decode number into field "usage" of type object)"},
      {R"({"usage":{"text_words":"1"}})", R"(field "usage.text_words" of type integer)"},
      {R"({"message":x})", "looking for beginning of value"},
      // Integer fields: only integer literals within the signed 64-bit range.
      {R"({"code":1.5})", R"(integer field "code" takes an integer, got 1.5)"},
      {R"({"code":1.0})", R"(integer field "code" takes an integer, got 1.0)"},
      {R"({"code":1e2})", R"(integer field "code" takes an integer, got 1e2)"},
      {R"({"sequence":-2E0})", R"(integer field "sequence" takes an integer)"},
      {R"({"code":9223372036854775808})", "number 9223372036854775808 out of range"},
      {R"({"code":-9223372036854775809})", "number -9223372036854775809 out of range"},
      {R"({"code":99999999999999999999999})", "out of range"},
      {R"({"usage":{"text_words":1.5}})", R"(integer field "usage.text_words")"},
      // Floating fields: magnitudes beyond the largest double.
      {R"({"speed":1e400})", "number 1e400 out of range"},
      {R"({"speed":-1e400})", "number -1e400 out of range"},
      {R"({"speed":1.7976931348623159e308})", "out of range"},
      {R"({"speed":1)" + repeat("0", 400) + "}", "out of range"},
      {R"({"code":1)" + repeat("0", 400) + "}", "..."},  // long literals are shortened
  });
}

// Skipping a value still means checking it in full, at any depth, so a broken part fails the
// document even though no field would receive it. The last row does the same for an unknown key
// inside the bound usage record.
TEST(JsonReaderErrors, UnknownKeysStillNeedValidValues) {
  expect_errors({
      {R"({"x":[1,}, "code":1})", "looking for beginning of value"},
      {R"({"x":{"a"}})", "after object key"},
      {R"({"x":{"a":1,}})", "looking for beginning of object key string"},
      {R"({"x":"\q"})", "in string escape code"},
      {R"({"x":tru})", "in literal true"},
      {R"({"x":[[[[]]]})", "after array element"},
      {R"({"x":{"y":{"z":[1,2,3}}})", "after array element"},
      {R"({"usage":{"x":[}})", "looking for beginning of value"},
  });
}

TEST(JsonReaderErrors, NestingDepthIsLimitedWithoutRecursion) {
  struct Case {
    std::string prefix;  // opens `opened` levels before the arrays
    int opened;
  };
  // The limit counts objects and arrays together, whether they are bound or skipped. The second
  // prefix passes through the bound usage record before reaching an unknown key, so it shows that
  // the count carries on from one into the other.
  const Case cases[] = {{"{\"x\":", 1}, {"{\"usage\":{\"x\":", 2}, {"", 0}};
  for (const auto& c : cases) {
    const std::string close_prefix(static_cast<std::size_t>(c.opened), '}');
    // Arrays that bring the total to exactly kMaxDepth: after a prefix that opened 2 levels,
    // kMaxDepth - 2 of them. The second document below adds one more, the smallest that must fail.
    const auto arrays = static_cast<std::size_t>(kMaxDepth - c.opened);
    Record at_limit;
    const Status ok = at_limit.decode(c.prefix + std::string(arrays, '[') +
                                      std::string(arrays, ']') + close_prefix);
    // Getting the type error here, not the depth error, proves that the arrays at the limit were
    // read to their end.
    if (c.opened == 0) {  // a top-level array: valid JSON, but not an object
      ASSERT_FALSE(ok.ok());
      EXPECT_NE(ok.error().message.find("cannot decode array"), std::string::npos);
    } else {
      EXPECT_TRUE(ok.ok()) << c.prefix << ": " << ok.error().message;
    }
    Record beyond;
    const Status too_deep = beyond.decode(c.prefix + std::string(arrays + 1, '[') +
                                          std::string(arrays + 1, ']') + close_prefix);
    ASSERT_FALSE(too_deep.ok()) << c.prefix;
    EXPECT_EQ(too_deep.error().message, "nesting too deep") << c.prefix;
  }
  // A mebibyte of openers fails cleanly, whether arrays or objects.
  for (const std::string_view unit : {"[", "{\"a\":", "{\"usage\":", "[{\"a\":["}) {
    Record record;
    // Units that open with an object are placed under the unknown key x, so even the usage unit is
    // skipped instead of filling the bound record. A five-byte unit such as {"a": gives 1048576 /
    // 5 = 209715 levels. Nothing is closed, so the depth error has to come before the end of the
    // input is reached.
    const std::string document = unit.front() == '['
                                     ? repeat(unit, (1 << 20) / unit.size())
                                     : "{\"x\":" + repeat(unit, (1 << 20) / unit.size());
    const Status status = record.decode(document);
    ASSERT_FALSE(status.ok()) << unit;
    EXPECT_EQ(status.error().message, "nesting too deep") << unit;
  }
}

// Each proper prefix of a document fails, and nothing past the given text is read (the
// prefixes live in buffers of exactly their size, so a sanitizer build catches overreads).
TEST(JsonReaderErrors, EveryTruncationFailsWithinBounds) {
  // Mixes escapes, a surrogate pair, signed and fractional numbers, literals, an unknown array and
  // a nested record, so that the cuts below fall inside each kind of token.
  const std::string full =
      R"({"reqid":"r\u00e9\ud83d\ude00","code":-12,"speed":1.5e-3,"is_final":true,)"
      R"("data":"QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo=","x":[null,false,{"y":"\n"}],)"
      R"("usage":{"text_words":77}})";
  {
    // The whole text must decode first; otherwise the failures of its prefixes would prove nothing
    // about the cuts.
    Record record;
    ASSERT_TRUE(record.decode(full).ok());
    EXPECT_EQ(record.f.text_words, 77);
  }
  // Stops one short of the full length. The last byte is the brace that closes the outer object,
  // so each shorter prefix is incomplete, the empty one included.
  for (std::size_t length = 0; length < full.size(); ++length) {
    // The empty prefix gets a one-byte buffer so that its pointer refers to real storage, but the
    // view passed on still has length 0 and that byte is outside it.
    const auto buffer = std::make_unique<char[]>(length == 0 ? 1 : length);
    std::copy(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(length), buffer.get());
    Record record;
    EXPECT_FALSE(record.decode(std::string_view(buffer.get(), length)).ok()) << length;
  }
}

}  // namespace
}  // namespace kestrova::json
